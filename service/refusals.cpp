/*
 * Keeps two in-memory tallies, each behind its own mutex. In the first, add() gathers counts by
 * device and kind, and takeDue() and takeAllDue() empty them through take(), which decides whether
 * a write is due. In the second, refused() counts within a window per address and retryAfter()
 * turns that count into a wait. The time is passed in by the caller.
 */
#include "service/refusals.h"

namespace tg::service {

void RefusalTally::add(std::int64_t deviceId, std::string_view kind, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device& device = devices_[deviceId];
  auto found = device.kinds.find(kind);
  if (found == device.kinds.end()) {
    found = device.kinds
                .emplace(std::string(kind), RefusalCount{deviceId, std::string(kind), 0, now, now})
                .first;
  }
  ++found->second.count;
  found->second.at = now;
}

// The caller holds mutex_. The written flag lets a device's first counts out at once, whatever now
// is; after a write at 100, nothing is handed out at 104 and everything at 105.
std::vector<RefusalCount> RefusalTally::take(Device& device, std::int64_t now) {
  std::vector<RefusalCount> due;
  if (device.kinds.empty()) return due;
  if (device.written && now - device.lastWrite < kWriteInterval) return due;
  for (auto& [kind, count] : device.kinds) due.push_back(std::move(count));
  // The counts have been moved from, so their entries must go; the next refusal of a kind starts
  // again from 0 with a new since.
  device.kinds.clear();
  device.written = true;
  device.lastWrite = now;
  return due;
}

std::vector<RefusalCount> RefusalTally::takeDue(std::int64_t deviceId, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = devices_.find(deviceId);
  if (found == devices_.end()) return {};
  return take(found->second, now);
}

std::vector<RefusalCount> RefusalTally::takeAllDue(std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RefusalCount> due;
  for (auto it = devices_.begin(); it != devices_.end();) {
    for (RefusalCount& count : take(it->second, now)) due.push_back(std::move(count));
    // A device whose last write is long enough ago takes its next refusal's write at once.
    if (it->second.kinds.empty() && now - it->second.lastWrite >= kWriteInterval) {
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::vector<RefusalCount> RefusalTally::pending(std::int64_t deviceId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RefusalCount> counts;
  const auto found = devices_.find(deviceId);
  if (found == devices_.end()) return counts;
  for (const auto& [kind, count] : found->second.kinds) counts.push_back(count);
  return counts;
}

void AddressRefusals::forgetPassed(std::int64_t now) {
  if (now < nextSweep_) return;
  nextSweep_ = now + window_;
  std::erase_if(addresses_, [&](const auto& entry) { return now - entry.second.start >= window_; });
}

void AddressRefusals::refused(std::string_view address, std::int64_t now) {
  if (address.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  forgetPassed(now);
  Window& window = addresses_[std::string(address)];
  // forgetPassed() sweeps at most once per window, so a window that has passed can still be found
  // here and must be restarted.
  if (window.count == 0 || now - window.start >= window_) window = Window{now, 0};
  ++window.count;
}

std::int64_t AddressRefusals::retryAfter(std::string_view address, std::int64_t now) {
  if (address.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = addresses_.find(std::string(address));
  if (found == addresses_.end() || found->second.count < limit_) return 0;
  // With the defaults, an address first refused at 100 and for the 30th time at 110 gets 45 at
  // 115, and 0 from 160 on.
  const std::int64_t left = found->second.start + window_ - now;
  return left > 0 ? left : 0;
}

}  // namespace tg::service
