// Requests refused in a Mac's name come as fast as someone sends them. Neither their record for
// the parent nor their refusal may cost a write (or even a read) of the store per request:
// RefusalTally counts them in memory and hands out per device at most one write every few
// seconds, with a count; AddressRefusals lets an address that has had many refused lately send
// no more unproven requests to the Mac's endpoints until its window has passed. Both are this
// instance's alone and are lost with it (a few seconds of counts at most).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tg::service {

// Refusals of one kind ("unsigned", "forged", "stale", "replayed") for one device: how many,
// since when and the latest (service clock).
struct RefusalCount {
  std::int64_t deviceId = 0;
  std::string kind;
  std::int64_t count = 0;
  std::int64_t since = 0;
  std::int64_t at = 0;
};

class RefusalTally {
 public:
  // Seconds between two writes of one device's counts.
  static constexpr std::int64_t kWriteInterval = 5;

  // Counts one refusal of the kind for the device.
  void add(std::int64_t deviceId, std::string_view kind, std::int64_t now);
  // The device's counts not yet written, when its last write was kWriteInterval or more ago (or
  // it has had none): taken from the tally, the write counted as made now. Else nothing.
  [[nodiscard]] std::vector<RefusalCount> takeDue(std::int64_t deviceId, std::int64_t now);
  // The same for every device (a sweep); devices with nothing left are forgotten.
  [[nodiscard]] std::vector<RefusalCount> takeAllDue(std::int64_t now);
  // The device's counts not yet written, left in the tally.
  [[nodiscard]] std::vector<RefusalCount> pending(std::int64_t deviceId) const;

 private:
  struct Device {
    std::int64_t lastWrite = 0;
    bool written = false;
    std::map<std::string, RefusalCount, std::less<>> kinds;
  };
  static std::vector<RefusalCount> take(Device& device, std::int64_t now);

  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Device> devices_;
};

// Refused requests per network address within a window (unscaled seconds).
class AddressRefusals {
 public:
  AddressRefusals(int limit = 30, std::int64_t window = 60) : limit_(limit), window_(window) {}

  // Counts one refusal of a request from the address. An empty address is not counted.
  void refused(std::string_view address, std::int64_t now);
  // Seconds until the address may send unproven requests again; 0 when it may now.
  [[nodiscard]] std::int64_t retryAfter(std::string_view address, std::int64_t now);

 private:
  struct Window {
    std::int64_t start = 0;
    int count = 0;
  };
  void forgetPassed(std::int64_t now);

  const int limit_;
  const std::int64_t window_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> addresses_;
  std::int64_t nextSweep_ = 0;
};

}  // namespace tg::service
