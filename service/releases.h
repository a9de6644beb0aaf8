// Releases: the Macs download the newest archive and its signature; the publisher's account
// uploads new ones through the parent API, and the service signs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/service_core.h"

namespace tg::service {

class Releases {
 public:
  explicit Releases(ServiceCore& core) : core_(core) {}

  // The newest release's archive, or its signature in hex.
  Reply file(bool signature);
  // The refusal of an upload by an account that may not publish, or while no key is set up;
  // absent when the account may publish. Takes the lock.
  std::optional<Reply> refusePublisher(std::int64_t accountId);
  // Signs and stores a new release ("version", "archive" in base64).
  Reply publish(std::int64_t accountId, const nlohmann::json& request);

 private:
  ServiceCore& core_;
};

}  // namespace tg::service
