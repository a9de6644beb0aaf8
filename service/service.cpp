#include "service/service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <thread>

#include "common/endpoints.h"
#include "common/request_signature.h"
#include "service/parent_page.h"
#include "service/replies.h"
#include "service/request_fields.h"

namespace tg::service {

namespace tep = tg::endpoints;
using json = nlohmann::json;

namespace {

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

// The endpoints that serve a device with a bound key only requests it proves.
bool isMacPath(std::string_view path) {
  return path == tep::kPCMonitorInfo || path == tep::kToggleMonitor ||
         path == tep::kExtensionRequest || path == tep::kMacProtection;
}

// True when the request carries the header fields of a proof (whether it holds is the
// endpoint's to check): a signature with its time, or a session's number and hash.
bool carriesProof(const ProofHeaders& proof) {
  const bool signedRequest = !proof.time.empty() && !proof.signature.empty();
  const bool inSession = !proof.session.empty() && !proof.sessionProof.empty();
  return signedRequest || inSession;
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

Reply Service::handle(std::string_view method, std::string_view path, std::string_view body,
                      std::string_view authorization, std::string_view client,
                      const ProofHeaders& proof, bool provenOnly) {
  const Shape shape = shapeOf(path);
  Reply reply;
  ProofOutcome outcome;
  OnceAcrossRuns once;
  for (int attempt = 1;; ++attempt) {
    try {
      reply = route(method, path, body, authorization, client, proof, provenOnly, outcome, once);
    } catch (const StoreConflict&) {
      // Everything the request changed was rolled back: it runs again on what is there now.
      conflicts_.fetch_add(1);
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
  // A proof that held stays proven when the store then failed: the request was the Mac's.
  reply.proven = outcome.proven;
  if (provenOnly && !reply.proven && reply.header(kSessionHeader) != kSessionUnknown) {
    // Whatever else it came to (unknown device, bad body, no token), nothing was done.
    reply = serverBusy(shape);
  }
  addSecurityHeaders(reply, reply.contentType.rfind("text/html", 0) == 0);
  return reply;
}

Service::BeyondShare Service::beyondShare(std::string_view method, std::string_view path,
                                          std::string_view authorization,
                                          const ProofHeaders& proof) {
  if (method == "GET") {
    for (const std::string_view page :
         {std::string_view("/"), std::string_view("/parent"), kPageScriptPath, kPageStylePath}) {
      if (path == page) return BeyondShare::Answered;
    }
  }
  if (path.starts_with("/api/")) {
    if (method == "POST" && path == "/api/login") return BeyondShare::Answered;
    return authorization.starts_with("Bearer ") ? BeyondShare::IfProven : BeyondShare::Refused;
  }
  if (method != "POST") return BeyondShare::Refused;
  return isMacPath(path) && carriesProof(proof) ? BeyondShare::IfProven : BeyondShare::Refused;
}

std::size_t Service::bodyLimit(std::string_view method, std::string_view path) const {
  return method == "POST" && path == "/api/releases" ? core_.options().maxReleaseBytes
                                                     : core_.options().maxBodyBytes;
}

bool Service::passwordWork(std::string_view method, std::string_view path) {
  return method == "POST" &&
         (path == tep::kGetInfo || path == tep::kRegister || path == "/api/login");
}

Service::PasswordSender Service::passwordSender(std::string_view path, std::string_view body,
                                                std::string_view deviceCookie) {
  PasswordSender sender;
  const json fields = json::parse(body, nullptr, false);
  if (!fields.is_object()) return sender;
  const char* key = path == tep::kGetInfo ? "username" : "email";
  const auto found = fields.find(key);
  if (found == fields.end() || !found->is_string()) return sender;
  const std::string email = found->get<std::string>().substr(0, 320);
  sender.account = emailKey(email);
  sender.trusted = path != tep::kRegister && core_.holdsDeviceCookie(deviceCookie, email);
  return sender;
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

// The endpoints that take a JSON object (the Mac's and the setup application's), by POST.
std::span<const Service::JsonRoute> Service::jsonRoutes() {
  static const JsonRoute kRoutes[] = {
      {tep::kPCMonitorInfo,
       [](Service& s, const JsonCall& c) { return s.devices_.pcMonitorInfo(c.fields, c.mac); }},
      {tep::kToggleMonitor,
       [](Service& s, const JsonCall& c) { return s.devices_.toggleMonitor(c.fields, c.mac); }},
      {tep::kExtensionRequest,
       [](Service& s, const JsonCall& c) { return s.devices_.extensionRequest(c.fields, c.mac); }},
      {tep::kDeviceInfo,
       [](Service& s, const JsonCall& c) { return s.devices_.deviceInfo(c.fields); }},
      {tep::kMacProtection,
       [](Service& s, const JsonCall& c) { return s.devices_.macProtection(c.fields, c.mac); }},
      {tep::kUpdateDeviceInfo,
       [](Service& s, const JsonCall& c) {
         return s.devices_.updateDeviceInfo(c.fields, c.mac.proof);
       }},
      {tep::kDeleteDevice,
       [](Service& s, const JsonCall& c) { return s.devices_.deleteDevice(c.fields); }},
      {tep::kGetInfo,
       [](Service& s, const JsonCall& c) {
         return s.accounts_.getInfo(c.fields, c.client, c.mac.proof.deviceCookie);
       }},
      {tep::kRegister,
       [](Service& s, const JsonCall& c) {
         return s.accounts_.registerAccount(c.fields, c.client, c.once);
       }},
      {tep::kPcSocialLoginAuth,
       [](Service& s, const JsonCall& c) {
         return s.accounts_.pcSocialLoginAuth(c.fields, c.client, c.once);
       }},
      {tep::kSocialReg,
       [](Service& s, const JsonCall& c) { return s.accounts_.socialReg(c.fields); }},
  };
  return kRoutes;
}

// The files served by GET: the release downloads and the parent page.
std::span<const Service::FileRoute> Service::fileRoutes() {
  static const FileRoute kRoutes[] = {
      {tep::kUpdateArchive, [](Service& s) { return s.releases_.file(false); }},
      {tep::kUpdateSignature, [](Service& s) { return s.releases_.file(true); }},
      {kPageScriptPath,
       [](Service&) { return pageFile(kParentScript, "text/javascript; charset=utf-8"); }},
      {kPageStylePath, [](Service&) { return pageFile(kParentStyle, "text/css; charset=utf-8"); }},
      {"/", [](Service&) { return pageFile(kParentPage, "text/html; charset=utf-8"); }},
      {"/parent", [](Service&) { return pageFile(kParentPage, "text/html; charset=utf-8"); }},
  };
  return kRoutes;
}

std::string Service::allowedMethods(std::string_view path) {
  for (const JsonRoute& r : jsonRoutes()) {
    if (r.path == path) return "POST";
  }
  for (const FileRoute& r : fileRoutes()) {
    if (r.path == path) return "GET";
  }
  if (path.starts_with("/api/")) return ParentApi::allowedMethods(path);
  // The pages of the e-mails' links: shown by GET, decided by POST.
  if (path.starts_with("/mail/")) return "GET, POST";
  return "";
}

Reply Service::route(std::string_view method, std::string_view path, std::string_view body,
                     std::string_view authorization, std::string_view client,
                     const ProofHeaders& proof, bool provenOnly, ProofOutcome& outcome,
                     OnceAcrossRuns& once) {
  // Nothing that could not prove itself runs.
  if (provenOnly && beyondShare(method, path, authorization, proof) != BeyondShare::IfProven) {
    return serverBusy(shapeOf(path));
  }
  const std::string allowed = allowedMethods(path);
  if (allowed.empty()) return failure(404, "unknown path", std::nullopt, shapeOf(path));
  if (!allows(allowed, method)) {
    Reply refusal = failure(405, "method not allowed", std::nullopt, shapeOf(path));
    refusal.headers.emplace_back("Allow", allowed);
    return refusal;
  }
  if (body.size() > bodyLimit(method, path)) {
    return failure(413, "request too large", std::nullopt, shapeOf(path));
  }
  if (path.starts_with("/api/")) {
    return parentApi_.handle(method, path, body, authorization, client, outcome.proven,
                             proof.deviceCookie);
  }
  for (const FileRoute& r : fileRoutes()) {
    if (r.path == path) return r.handler(*this);
  }
  if (path.starts_with("/mail/")) return mailPages_.handle(method, path);
  if (isMacPath(path) && !carriesProof(proof)) {
    // An address that has had many requests refused in Macs' names lately: its unproven ones
    // are refused before they reach the store. A Mac's own requests carry their proof.
    const std::int64_t wait = core_.addressRefusals().retryAfter(client, core_.unscaledNow());
    if (wait > 0) {
      Reply refusal = failure(429, "too many requests", std::nullopt, shapeOf(path));
      refusal.headers.emplace_back("Retry-After", std::to_string(wait));
      return refusal;
    }
  }
  for (const JsonRoute& r : jsonRoutes()) {
    if (r.path != path) continue;
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      throw BadRequest{"the body is not a JSON object"};
    }
    Reply reply = r.handler(
        *this, JsonCall{request, client,
                        MacRequest{path, body, proof, &outcome, client, provenOnly}, once});
    if (!outcome.sessionOffer.empty()) {
      reply.headers.emplace_back(std::string(kSessionOfferHeader), outcome.sessionOffer);
    }
    return reply;
  }
  return failure(404, "unknown path");
}

}  // namespace tg::service
