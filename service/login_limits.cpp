#include "service/login_limits.h"

#include <algorithm>

namespace tgservice {

namespace {

constexpr std::size_t kPruneAbove = 10000;  // entries kept before passed windows are dropped

}  // namespace

std::int64_t LoginLimiter::wait(const Counts& counts, const std::string& key, int limit,
                                std::int64_t window, std::int64_t now) {
  const auto found = counts.find(key);
  if (found == counts.end() || found->second.failures < limit) return 0;
  return std::max<std::int64_t>(0, found->second.windowStart + window - now);
}

void LoginLimiter::add(Counts& counts, const std::string& key, std::int64_t window,
                       std::int64_t now) {
  Count& count = counts[key];
  if (count.failures == 0 || now - count.windowStart >= window) count = Count{now, 0};
  ++count.failures;
}

std::int64_t LoginLimiter::retryAfter(const std::string& account, const std::string& address,
                                      std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t seconds = wait(accounts_, account, limits_.failuresPerAccount, limits_.window, now);
  if (!address.empty()) {
    seconds = std::max(seconds,
                       wait(addresses_, address, limits_.failuresPerAddress, limits_.window, now));
  }
  return seconds;
}

void LoginLimiter::failed(const std::string& account, const std::string& address,
                          std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  prune(now);
  add(accounts_, account, limits_.window, now);
  if (!address.empty()) add(addresses_, address, limits_.window, now);
}

void LoginLimiter::succeeded(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_.erase(account);
}

void LoginLimiter::prune(std::int64_t now) {
  for (Counts* counts : {&accounts_, &addresses_}) {
    if (counts->size() <= kPruneAbove) continue;
    std::erase_if(*counts, [&](const auto& entry) {
      return now - entry.second.windowStart >= limits_.window;
    });
  }
}

}  // namespace tgservice
