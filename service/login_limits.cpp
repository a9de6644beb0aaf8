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

}  // namespace

std::int64_t LoginLimiter::wait(Store& store, const std::string& subject, int limit,
                                std::int64_t now) const {
  const auto counted = store.loginFailures(subject);
  if (!counted || counted->failures < limit) return 0;
  return std::max<std::int64_t>(0, counted->windowStart + limits_.window - now);
}

std::int64_t LoginLimiter::retryAfter(Store& store, const std::string& account,
                                      const std::string& address, std::int64_t now) const {
  std::int64_t seconds =
      wait(store, accountSubject(account, address), limits_.failuresPerAccount, now);
  if (!address.empty()) {
    seconds =
        std::max(seconds, wait(store, addressSubject(address), limits_.failuresPerAddress, now));
  }
  return seconds;
}

void LoginLimiter::failed(Store& store, const std::string& account, const std::string& address,
                          std::int64_t now) const {
  store.addLoginFailure(accountSubject(account, address), now, limits_.window);
  if (!address.empty()) store.addLoginFailure(addressSubject(address), now, limits_.window);
}

void LoginLimiter::succeeded(Store& store, const std::string& account,
                             const std::string& address) const {
  store.clearLoginFailures(accountSubject(account, address));
}

}  // namespace tg::service
