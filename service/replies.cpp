/*
 * Builds the answers that the endpoints return. Most bodies pass through jsonReply(), which
 * serializes them and sets the outcome beside them. shapeOf() picks the wrapping for a path, and
 * failure() applies it. addSecurityHeaders() then adds to whatever header fields a reply already
 * has.
 */
#include "service/replies.h"

#include "common/endpoints.h"

namespace tg::service {

// The name must match exactly, including case; the first match wins. A field that is present but
// empty looks the same as an absent one.
std::string Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

using json = nlohmann::json;
namespace tep = tg::endpoints;

// The whole path must be equal, so a path with anything appended gets the plain shape.
Shape shapeOf(std::string_view path) {
  if (path == tep::kPCMonitorInfo) return Shape::Policy;
  if (path == tep::kExtensionRequest) return Shape::Extension;
  return Shape::Plain;
}

Reply jsonReply(int status, const json& body, std::string outcome) {
  Reply reply;
  reply.status = status;
  // dump() throws when a string in the body is not valid UTF-8.
  reply.body = body.dump();
  reply.outcome = std::move(outcome);
  return reply;
}

Reply success(const json& data) {
  return jsonReply(200, json{{"status", "success"}, {"data", data}}, "success");
}

json listedSuccess(const json& data) {
  return json::array({{{"status", "success"}, {"data", json::array({data})}}});
}

json verdictData(const Verdict& verdict) {
  return json{{"allowed", verdict.allowed},
              {"cumulativeAllowed", verdict.cumulativeAllowed},
              {"mandatoryBreakAllowed", verdict.mandatoryBreakAllowed},
              {"lastUsed", verdict.lastUsed}};
}

Reply failure(int status, const std::string& message, std::optional<std::int64_t> code,
              Shape shape) {
  json inner{{"status", "failure"}, {"errorMessage", message}};
  // The code is tested for presence, not for its value, so a code of 0 is still sent.
  if (code) inner["errorCode"] = *code;
  json body;
  switch (shape) {
    case Shape::Plain:
      body = inner;
      break;
    case Shape::Policy:
      // The policy shape holds the failure in a one-element array, whereas the extension shape
      // below holds it as a plain object beside the top-level members.
      body = json{{"PCMonitorInfo", json::array({inner})}};
      break;
    case Shape::Extension:
      body = inner;
      body["PCMonitorInfo"] = inner;
      break;
  }
  // The message goes to the client and into the outcome alike: "server busy" gives the outcome
  // "failure: server busy".
  return jsonReply(status, body, "failure: " + message);
}

Reply serverBusy(Shape shape) {
  return failure(503, "server busy", std::nullopt, shape);
}

// Every answer: not to be sniffed as another type, framed, cached or referred to. The page and
// its files may load only themselves and talk only to this service; the page insists on HTTPS.
void addSecurityHeaders(Reply& reply, bool page) {
  // Fields are appended without looking for earlier ones, so a second call on the same reply would
  // send each of them twice.
  reply.headers.emplace_back("Content-Security-Policy",
                             page ? "default-src 'none'; script-src 'self'; style-src 'self'; "
                                    "connect-src 'self'; img-src 'self'; form-action 'self'; "
                                    "base-uri 'none'; frame-ancestors 'none'"
                                  : "default-src 'none'; frame-ancestors 'none'");
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("Cache-Control", "no-store");
  // The max-age is in seconds: 31536000 is 365 days.
  if (page) reply.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace tg::service
