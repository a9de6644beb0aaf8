#include "service/service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <thread>

#include "common/endpoints.h"
#include "service/parent_page.h"
#include "service/replies.h"
#include "service/request_fields.h"

namespace tg::service {

namespace tep = tg::endpoints;
using json = nlohmann::json;

namespace {

// The methods a known path answers ("GET", "POST", "GET, DELETE"), or empty for an unknown path.
std::string allowedMethods(std::string_view path) {
  static constexpr std::string_view kPost[] = {
      tep::kPCMonitorInfo,     tep::kToggleMonitor, tep::kExtensionRequest, tep::kDeviceInfo,
      tep::kUpdateDeviceInfo,  tep::kDeleteDevice,  tep::kGetInfo,          tep::kRegister,
      tep::kPcSocialLoginAuth, tep::kSocialReg};
  static constexpr std::string_view kGet[] = {
      tep::kUpdateArchive, tep::kUpdateSignature, "/", "/parent", kPageScriptPath, kPageStylePath};
  if (std::find(std::begin(kPost), std::end(kPost), path) != std::end(kPost)) return "POST";
  if (std::find(std::begin(kGet), std::end(kGet), path) != std::end(kGet)) return "GET";
  if (path.starts_with("/api/")) return ParentApi::allowedMethods(path);
  return "";
}

bool allows(std::string_view allowed, std::string_view method) {
  while (!allowed.empty()) {
    const auto comma = allowed.find(", ");
    if (allowed.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    allowed.remove_prefix(comma + 2);
  }
  return false;
}

// How often a request that met a concurrent change runs before it is answered 503.
constexpr int kConflictAttempts = 8;

// Before a request runs again after a conflict it waits a random while, up to twice as long
// after each further conflict: requests that collided do not collide again at once.
void pauseAfterConflict(int attempt) {
  constexpr std::chrono::microseconds kFirst{5000};
  constexpr std::chrono::microseconds kLongest{200000};
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto bound = std::min(kLongest, kFirst * (1 << std::min(attempt - 1, 10)));
  std::uniform_int_distribution<std::int64_t> pick(bound.count() / 4, bound.count());
  std::this_thread::sleep_for(std::chrono::microseconds(pick(random)));
}

// The database cannot be reached now (or stays contended): the client tries again shortly.
Reply unavailable(Shape shape) {
  Reply reply = failure(503, "storage unavailable", std::nullopt, shape);
  reply.headers.emplace_back("Retry-After", "5");
  return reply;
}

// The answer to a request that failed with the exception `error`: a bad request is the caller's
// fault, a database out of reach (or still contended) asks the client to try again, anything
// else is the service's failure.
Reply failureOf(const std::exception_ptr& error, Shape shape) {
  try {
    std::rethrow_exception(error);
  } catch (const BadRequest& bad) {
    return failure(400, "bad request: " + bad.message, std::nullopt, shape);
  } catch (const StoreUnavailable&) {
    return unavailable(shape);
  } catch (const StoreConflict&) {
    return unavailable(shape);
  } catch (const StoreError&) {
    return failure(500, "storage error", std::nullopt, shape);
  } catch (...) {
    return failure(500, "server error", std::nullopt, shape);
  }
}

Reply pageFile(std::string_view content, const char* type) {
  Reply reply;
  reply.body = std::string(content);
  reply.contentType = type;
  reply.outcome = "success";
  return reply;
}

}  // namespace

Service::Service(Database& database, const ServiceClock& clock, ServiceOptions options)
    : core_(database, clock, std::move(options)) {}

Service::Service(SqliteDb& db, const ServiceClock& clock, ServiceOptions options)
    : sqlite_(std::make_unique<SqliteDatabase>(db)), core_(*sqlite_, clock, std::move(options)) {}

Reply Service::handle(std::string_view method, std::string_view path, std::string_view body,
                      std::string_view authorization, std::string_view client,
                      const ProofHeaders& proof) {
  const Shape shape = shapeOf(path);
  Reply reply;
  for (int attempt = 1;; ++attempt) {
    try {
      reply = route(method, path, body, authorization, client, proof);
    } catch (const StoreConflict&) {
      // Everything the request changed was rolled back: it runs again on what is there now.
      if (attempt < kConflictAttempts) {
        pauseAfterConflict(attempt);
        continue;
      }
      reply = unavailable(shape);
    } catch (...) {
      reply = failureOf(std::current_exception(), shape);
    }
    break;
  }
  addSecurityHeaders(reply, reply.contentType.rfind("text/html", 0) == 0);
  return reply;
}

std::size_t Service::bodyLimit(std::string_view method, std::string_view path) const {
  return method == "POST" && path == "/api/releases" ? core_.options().maxReleaseBytes
                                                     : core_.options().maxBodyBytes;
}

bool Service::passwordWork(std::string_view method, std::string_view path) {
  return method == "POST" &&
         (path == tep::kGetInfo || path == tep::kRegister || path == "/api/login");
}

std::optional<Reply> Service::refuseBeforeBody(std::string_view method, std::string_view path,
                                               std::string_view authorization) {
  if (method != "POST" || path != "/api/releases") return std::nullopt;
  std::optional<Reply> refusal;
  try {
    const auto accountId = core_.accountOfBearer(authorization);
    refusal = accountId ? releases_.refusePublisher(*accountId) : failure(401, "not authorized");
  } catch (...) {
    refusal = failureOf(std::current_exception(), Shape::Plain);
  }
  if (refusal) addSecurityHeaders(*refusal, false);
  return refusal;
}

Reply Service::route(std::string_view method, std::string_view path, std::string_view body,
                     std::string_view authorization, std::string_view client,
                     const ProofHeaders& proof) {
  const std::string allowed = allowedMethods(path);
  if (allowed.empty()) return failure(404, "unknown path", std::nullopt, shapeOf(path));
  if (!allows(allowed, method)) {
    Reply refusal = failure(405, "method not allowed", std::nullopt, shapeOf(path));
    refusal.headers.emplace_back("Allow", allowed);
    return refusal;
  }
  if (path.substr(0, 5) == "/api/") {
    if (body.size() > bodyLimit(method, path)) return failure(413, "request too large");
    return parentApi_.handle(method, path, body, authorization, client);
  }
  if (method == "GET") {
    if (path == tep::kUpdateArchive) return releases_.file(false);
    if (path == tep::kUpdateSignature) return releases_.file(true);
    if (path == kPageScriptPath) return pageFile(kParentScript, "text/javascript; charset=utf-8");
    if (path == kPageStylePath) return pageFile(kParentStyle, "text/css; charset=utf-8");
    return pageFile(kParentPage, "text/html; charset=utf-8");
  }

  // The endpoints that take a JSON object: the Mac's and the setup application's.
  struct Request {
    const json& fields;
    std::string_view client;
    MacRequest mac;
  };
  using Handler = Reply (*)(Service&, const Request&);
  static const std::pair<std::string_view, Handler> kRoutes[] = {
      {tep::kPCMonitorInfo,
       [](Service& s, const Request& r) { return s.devices_.pcMonitorInfo(r.fields, r.mac); }},
      {tep::kToggleMonitor,
       [](Service& s, const Request& r) { return s.devices_.toggleMonitor(r.fields, r.mac); }},
      {tep::kExtensionRequest,
       [](Service& s, const Request& r) { return s.devices_.extensionRequest(r.fields, r.mac); }},
      {tep::kDeviceInfo,
       [](Service& s, const Request& r) { return s.devices_.deviceInfo(r.fields); }},
      {tep::kUpdateDeviceInfo,
       [](Service& s, const Request& r) {
         return s.devices_.updateDeviceInfo(r.fields, r.mac.proof);
       }},
      {tep::kDeleteDevice,
       [](Service& s, const Request& r) { return s.devices_.deleteDevice(r.fields); }},
      {tep::kGetInfo,
       [](Service& s, const Request& r) { return s.accounts_.getInfo(r.fields, r.client); }},
      {tep::kRegister,
       [](Service& s, const Request& r) {
         return s.accounts_.registerAccount(r.fields, r.client);
       }},
      {tep::kPcSocialLoginAuth,
       [](Service& s, const Request& r) {
         return s.accounts_.pcSocialLoginAuth(r.fields, r.client);
       }},
      {tep::kSocialReg,
       [](Service& s, const Request& r) { return s.accounts_.socialReg(r.fields); }},
  };
  for (const auto& [routePath, handler] : kRoutes) {
    if (path != routePath) continue;
    if (body.size() > core_.options().maxBodyBytes) {
      return failure(413, "request too large", std::nullopt, shapeOf(path));
    }
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      throw BadRequest{"the body is not a JSON object"};
    }
    return handler(*this, Request{request, client, MacRequest{path, body, proof}});
  }
  return failure(404, "unknown path");
}

}  // namespace tg::service
