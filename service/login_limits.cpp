#include "service/login_limits.h"

#include <algorithm>

namespace tg::service {

namespace {

// The failures for one account from one address (an empty address: from anywhere).
std::string accountSubject(const std::string& account, const std::string& address) {
  return "account " + account + " address " + address;
}

std::string addressSubject(const std::string& address) {
  return "address " + address;
}

std::string deviceSubject(const std::string& device) {
  return "device " + device;
}

}  // namespace

std::int64_t LoginLimiter::wait(Store& store, const std::string& subject, int limit,
                                std::int64_t now, bool slowed) const {
  const auto counted = store.loginFailures(subject);
  if (!counted || counted->failures < limit) return 0;
  const std::int64_t windowEnd = counted->windowStart + limits_.window;
  if (!slowed || counted->lastFailure == 0) return std::max<std::int64_t>(0, windowEnd - now);
  // The first failure at the limit waits `slowdown`, each one beyond it twice as long.
  const std::int64_t beyond = std::min<std::int64_t>(counted->failures - limit, 20);
  const std::int64_t delay = std::min(limits_.window, limits_.slowdown << beyond);
  return std::max<std::int64_t>(0, std::min(windowEnd, counted->lastFailure + delay) - now);
}

std::int64_t LoginLimiter::retryAfter(Store& store, const std::string& account,
                                      const std::string& address, const std::string& device,
                                      std::int64_t now) const {
  if (!device.empty()) {
    return wait(store, deviceSubject(device), limits_.failuresPerAccount, now, false);
  }
  std::int64_t seconds =
      wait(store, accountSubject(account, address), limits_.failuresPerAccount, now, true);
  if (!address.empty()) {
    seconds = std::max(seconds,
                       wait(store, addressSubject(address), limits_.failuresPerAddress, now, true));
  }
  return seconds;
}

void LoginLimiter::failed(Store& store, const std::string& account, const std::string& address,
                          const std::string& device, std::int64_t now) const {
  if (!device.empty()) {
    store.addLoginFailure(deviceSubject(device), now, limits_.window);
    return;
  }
  store.addLoginFailure(accountSubject(account, address), now, limits_.window);
  if (!address.empty()) store.addLoginFailure(addressSubject(address), now, limits_.window);
}

void LoginLimiter::succeeded(Store& store, const std::string& account, const std::string& address,
                             const std::string& device) const {
  store.clearLoginFailures(accountSubject(account, address));
  if (!device.empty()) store.clearLoginFailures(deviceSubject(device));
}

}  // namespace tg::service
