// The parent API: JSON under /api/, authenticated by the parent's access token
// ("Authorization: Bearer <token>"). A route table maps method and path to its handler.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/releases.h"
#include "service/service_core.h"

namespace tg::service {

class ParentApi {
 public:
  ParentApi(ServiceCore& core, Releases& releases) : core_(core), releases_(releases) {}

  // A request to a path under /api/ whose method the path allows. proven: set when the request
  // carries a token of the parent API (even if it then fails). deviceCookie: the browser's device
  // cookie, for the login.
  Reply handle(std::string_view method, std::string_view path, std::string_view body,
               std::string_view authorization, std::string_view client, bool& proven,
               std::string_view deviceCookie = {});
  // The methods the path answers, from the route table ("GET", "GET, DELETE"), or empty when
  // no route has its shape.
  [[nodiscard]] static std::string allowedMethods(std::string_view path);

  // What a handler receives: the signed-in account, the id in the path (0 when the path has
  // none), the parsed body and the bearer token.
  struct Call {
    std::int64_t accountId = 0;
    std::int64_t id = 0;
    const nlohmann::json& request;
    std::string_view token;
  };

 private:
  struct Route {
    std::string_view method;
    std::string_view path;                     // "{id}" stands for a number
    Reply (ParentApi::*handler)(const Call&);  // absent for the login, which needs no token
    const char* unknownId;                     // the refusal of an id that is not one
  };
  static std::span<const Route> routes();

  Reply login(const nlohmann::json& request, std::string_view client,
              std::string_view deviceCookie);
  Reply account(const Call& call);
  Reply logout(const Call& call);
  Reply devices(const Call& call);
  Reply device(const Call& call);
  Reply deviceUsage(const Call& call);
  Reply removeDevice(const Call& call);
  Reply changePolicy(const Call& call);
  Reply extensions(const Call& call);
  Reply decideExtension(const Call& call);
  Reply socialLogins(const Call& call);
  Reply decideSocialLogin(const Call& call);
  // Refuses every waiting social login requested from the address of the one in the path.
  Reply dismissSocialLoginsFrom(const Call& call);
  Reply publishRelease(const Call& call);
  Reply changeWeek(const Call& call);
  Reply giveBonus(const Call& call);
  Reply mailSettings(const Call& call);
  Reply changeMailSettings(const Call& call);

  // What the parent API shows of the device (its usage brought up to now, not stored).
  nlohmann::json deviceView(LockedStore& store, Device device);

  ServiceCore& core_;
  Releases& releases_;
};

}  // namespace tg::service
