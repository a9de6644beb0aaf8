// The endpoints the setup application calls for accounts: password and social logins and the
// registration of a new parent account.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "service/service_core.h"

namespace tg::service {

// A new account that has registered no device within this time is removed.
inline constexpr std::int64_t kUnconfirmedAccountSeconds = 86400;

class AccountEndpoints {
 public:
  explicit AccountEndpoints(ServiceCore& core) : core_(core) {}

  // client: the sender's network address (limits logins per address).
  // deviceCookie: the setup application's device cookie, or empty.
  Reply getInfo(const nlohmann::json& request, std::string_view client,
                std::string_view deviceCookie = {});
  // client: as above; limits registrations and social-login requests per address, each request
  // counted once (once: kept across its runs).
  Reply registerAccount(const nlohmann::json& request, std::string_view client,
                        OnceAcrossRuns& once);
  Reply pcSocialLoginAuth(const nlohmann::json& request, std::string_view client,
                          OnceAcrossRuns& once);
  Reply socialReg(const nlohmann::json& request);

 private:
  ServiceCore& core_;
};

}  // namespace tg::service
