// Limits on password logins: after too many failures for one account or from one address within
// a window of the service clock, further tries are refused until the window has passed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tgservice {

struct LoginLimits {
  int failuresPerAccount = 5;   // wrong passwords for one e-mail address per window
  int failuresPerAddress = 20;  // failed logins from one network address per window
  std::int64_t window = 900;    // seconds of the service clock
};

class LoginLimiter {
 public:
  explicit LoginLimiter(LoginLimits limits) : limits_(limits) {}

  // Seconds until a login for the account (its e-mail key) from the address may be tried again;
  // 0 when it may be tried now. An empty address is not limited by address.
  [[nodiscard]] std::int64_t retryAfter(const std::string& account, const std::string& address,
                                        std::int64_t now);
  void failed(const std::string& account, const std::string& address, std::int64_t now);
  // A right password clears the account's failures (not the address's).
  void succeeded(const std::string& account);

 private:
  struct Count {
    std::int64_t windowStart = 0;
    int failures = 0;
  };
  using Counts = std::map<std::string, Count, std::less<>>;

  static std::int64_t wait(const Counts& counts, const std::string& key, int limit,
                           std::int64_t window, std::int64_t now);
  static void add(Counts& counts, const std::string& key, std::int64_t window, std::int64_t now);
  // Drops windows that have passed, so that the maps stay as small as the recent failures.
  void prune(std::int64_t now);

  LoginLimits limits_;
  std::mutex mutex_;
  Counts accounts_;
  Counts addresses_;
};

}  // namespace tgservice
