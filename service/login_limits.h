// Limits on password logins: after too many failures for one account from one address, or from
// one address for any accounts, within a window of the service clock, further tries from that
// address are refused until the window has passed. A stranger's failures never lock the parent
// out at the parent's own address. The counts live in the store, so that every instance of the
// service sees the same ones.
#pragma once

#include <cstdint>
#include <string>

#include "service/store.h"

namespace tg::service {

struct LoginLimits {
  int failuresPerAccount = 5;   // wrong passwords for one e-mail address from one network address
  int failuresPerAddress = 20;  // failed logins from one network address per window
  std::int64_t window = 900;    // seconds of the service clock
};

class LoginLimiter {
 public:
  explicit LoginLimiter(LoginLimits limits) : limits_(limits) {}

  // Seconds until a login for the account (its e-mail key) from the address may be tried again;
  // 0 when it may be tried now. An empty address is not limited by address.
  [[nodiscard]] std::int64_t retryAfter(Store& store, const std::string& account,
                                        const std::string& address, std::int64_t now) const;
  // Counts a failure; the caller runs a transaction.
  void failed(Store& store, const std::string& account, const std::string& address,
              std::int64_t now) const;
  // A right password clears the account's failures from the address (not the address's own).
  void succeeded(Store& store, const std::string& account, const std::string& address) const;

 private:
  [[nodiscard]] std::int64_t wait(Store& store, const std::string& subject, int limit,
                                  std::int64_t now) const;

  LoginLimits limits_;
};

}  // namespace tg::service
