// Limits on password logins. Failures are counted for one account from one address, and from one
// address for any accounts, within a window of the service clock. Beyond a limit, tries from that
// address are slowed rather than locked out: the next one waits a while after the last failure,
// twice as long after each further one, up to the window; so the parent at home, behind the same
// address as a child who guessed, waits seconds, while guessing stays slow. A device that holds
// a device cookie for the account (see device_cookies.h) is not held by its address's counts:
// its own failures count against its cookie, which is locked out for the window beyond the
// limit. A stranger's failures never lock the parent out at the parent's own address. The counts
// live in the store, so that every instance of the service sees the same ones.
#pragma once

#include <cstdint>
#include <string>

#include "service/store.h"

namespace tg::service {

struct LoginLimits {
  int failuresPerAccount = 5;   // wrong passwords for one e-mail address from one network address
  int failuresPerAddress = 20;  // failed logins from one network address per window
  std::int64_t window = 900;    // seconds of the service clock
  std::int64_t slowdown = 15;   // the first wait beyond a limit, in seconds
};

class LoginLimiter {
 public:
  explicit LoginLimiter(LoginLimits limits) : limits_(limits) {}

  // Seconds until a login for the account (its e-mail key) from the address may be tried again;
  // 0 when it may be tried now. An empty address is not limited by address. device: the nonce of
  // a valid device cookie for the account, or empty.
  [[nodiscard]] std::int64_t retryAfter(Store& store, const std::string& account,
                                        const std::string& address, const std::string& device,
                                        std::int64_t now) const;
  // Counts a failure; the caller runs a transaction.
  void failed(Store& store, const std::string& account, const std::string& address,
              const std::string& device, std::int64_t now) const;
  // A right password clears the account's failures from the address and the device's (not the
  // address's own).
  void succeeded(Store& store, const std::string& account, const std::string& address,
                 const std::string& device) const;

 private:
  [[nodiscard]] std::int64_t wait(Store& store, const std::string& subject, int limit,
                                  std::int64_t now, bool slowed) const;

  LoginLimits limits_;
};

}  // namespace tg::service
