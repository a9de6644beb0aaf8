// The answer envelopes of tgservice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/usage_rules.h"

namespace tg::service {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string outcome;  // "success" or "failure: <message>"; never a secret
  // Further header fields of the answer (security headers, Allow, Retry-After).
  std::vector<std::pair<std::string, std::string>> headers;
  // The request proved whose it is: a Mac's by its device key (a signature or a proof session),
  // or a parent's by a token of the parent API. Never set by anything the request merely claims.
  bool proven = false;

  // The value of a header field, or empty.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// How a failure is wrapped depends on who reads it: Wardend reads the policy endpoint's
// failure inside "PCMonitorInfo", and the extension endpoint's both at the top level and there.
enum class Shape { Plain, Policy, Extension };

Shape shapeOf(std::string_view path);

Reply jsonReply(int status, const nlohmann::json& body, std::string outcome);
// {"status":"success","data":data}
Reply success(const nlohmann::json& data);
// [{"status":"success","data":[data]}]: the one-element arrays of the policy endpoint.
nlohmann::json listedSuccess(const nlohmann::json& data);
// The verdict's members, as usage-report answers and the parent API show them.
nlohmann::json verdictData(const Verdict& verdict);
// {"status":"failure","errorMessage":message[,"errorCode":code]} in the given shape.
Reply failure(int status, const std::string& message, std::optional<std::int64_t> code = {},
              Shape shape = Shape::Plain);
// 503 "server busy": the refusal of a connection or request beyond what the service takes.
Reply serverBusy(Shape shape);

// The security header fields of every answer; page: the parent page and its files.
void addSecurityHeaders(Reply& reply, bool page);

}  // namespace tg::service
