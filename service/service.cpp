#include "service/service.h"

#include <algorithm>
#include <exception>

#include "common/endpoints.h"
#include "common/time_zone.h"
#include "service/parent_page.h"
#include "service/replies.h"
#include "service/request_fields.h"

namespace tgservice {

namespace tep = tg::endpoints;
using json = nlohmann::json;

namespace {

bool validEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  const std::string domain = email.substr(at + 1);
  const auto dot = domain.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 2 > domain.size()) return false;
  return std::none_of(email.begin(), email.end(), [](char c) {
    return c == ' ' || c == ',' || c == ';' || c == '<' || c == '>' || c == '"';
  });
}

std::string requiredName(const json& request, const char* key) {
  std::string name = requiredText(request, key, kNameLength);
  if (name.empty()) throw BadRequest{std::string(key) + " is empty"};
  return name;
}

bool isNumber(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The methods a known path answers ("GET", "POST", "GET, DELETE"), or empty for an unknown path.
std::string_view allowedMethods(std::string_view path) {
  static constexpr std::string_view kPost[] = {
      tep::kPCMonitorInfo,     tep::kToggleMonitor, tep::kExtensionRequest, tep::kDeviceInfo,
      tep::kUpdateDeviceInfo,  tep::kDeleteDevice,  tep::kGetInfo,          tep::kRegister,
      tep::kPcSocialLoginAuth, tep::kSocialReg,     "/api/login",           "/api/logout",
      "/api/releases"};
  static constexpr std::string_view kGet[] = {
      tep::kUpdateArchive, tep::kUpdateSignature, "/",
      "/parent",           kPageScriptPath,       kPageStylePath,
      "/api/account",      "/api/devices",        "/api/extensions",
      "/api/social-logins"};
  if (std::find(std::begin(kPost), std::end(kPost), path) != std::end(kPost)) return "POST";
  if (std::find(std::begin(kGet), std::end(kGet), path) != std::end(kGet)) return "GET";
  // The paths with an id: /api/devices/{id}[/usage|/policy|/delete], /api/extensions/{id},
  // /api/social-logins/{id}.
  for (const std::string_view collection : {"/api/extensions/", "/api/social-logins/"}) {
    if (path.substr(0, collection.size()) == collection &&
        isNumber(path.substr(collection.size()))) {
      return "POST";
    }
  }
  constexpr std::string_view kDevices = "/api/devices/";
  if (path.substr(0, kDevices.size()) != kDevices) return "";
  const std::string_view rest = path.substr(kDevices.size());
  const auto slash = rest.find('/');
  if (!isNumber(rest.substr(0, slash))) return "";
  if (slash == std::string_view::npos) return "GET, DELETE";
  const std::string_view action = rest.substr(slash + 1);
  if (action == "usage") return "GET";
  if (action == "policy" || action == "delete") return "POST";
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

Reply pageFile(std::string_view content, const char* type) {
  Reply reply;
  reply.body = std::string(content);
  reply.contentType = type;
  reply.outcome = "success";
  return reply;
}

}  // namespace

std::string Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

Service::Service(SqliteDb& db, const ServiceClock& clock, ServiceOptions options)
    : store_(db), clock_(clock), options_(std::move(options)), loginLimiter_(options_.loginLimits) {
  store_.migrate();
}

Reply Service::handle(std::string_view method, std::string_view path, std::string_view body,
                      std::string_view authorization, std::string_view client) {
  const Shape shape = shapeOf(path);
  Reply reply;
  try {
    reply = route(method, path, body, authorization, client);
  } catch (const BadRequest& bad) {
    reply = failure(400, "bad request: " + bad.message, std::nullopt, shape);
  } catch (const SqliteError&) {
    reply = failure(500, "storage error", std::nullopt, shape);
  } catch (const std::exception&) {
    reply = failure(500, "server error", std::nullopt, shape);
  }
  addSecurityHeaders(reply, reply.contentType.rfind("text/html", 0) == 0);
  return reply;
}

std::size_t Service::bodyLimit(std::string_view method, std::string_view path) const {
  return method == "POST" && path == "/api/releases" ? options_.maxReleaseBytes
                                                     : options_.maxBodyBytes;
}

std::optional<Reply> Service::refuseBeforeBody(std::string_view method, std::string_view path,
                                               std::string_view authorization) {
  if (method != "POST" || path != "/api/releases") return std::nullopt;
  std::optional<Reply> refusal;
  try {
    const auto accountId = accountOfBearer(authorization);
    if (!accountId) {
      refusal = failure(401, "not authorized");
    } else {
      std::optional<Account> account;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        account = store_.accountById(*accountId);
      }
      if (!account || !isPublisher(*account)) {
        refusal = failure(403, "not allowed");
      } else if (!options_.releaseKey) {
        refusal = failure(503, "release signing is not set up");
      }
    }
  } catch (const std::exception&) {
    refusal = failure(500, "server error");
  } catch (const SqliteError&) {
    refusal = failure(500, "storage error");
  }
  if (refusal) addSecurityHeaders(*refusal, false);
  return refusal;
}

Reply Service::route(std::string_view method, std::string_view path, std::string_view body,
                     std::string_view authorization, std::string_view client) {
  const std::string_view allowed = allowedMethods(path);
  if (allowed.empty()) return failure(404, "unknown path", std::nullopt, shapeOf(path));
  if (!allows(allowed, method)) {
    Reply refusal = failure(405, "method not allowed", std::nullopt, shapeOf(path));
    refusal.headers.emplace_back("Allow", std::string(allowed));
    return refusal;
  }
  if (path.substr(0, 5) == "/api/") return parentApi(method, path, body, authorization, client);
  if (method == "GET") {
    if (path == tep::kUpdateArchive) return releaseFile(false);
    if (path == tep::kUpdateSignature) return releaseFile(true);
    if (path == kPageScriptPath) return pageFile(kParentScript, "text/javascript; charset=utf-8");
    if (path == kPageStylePath) return pageFile(kParentStyle, "text/css; charset=utf-8");
    return pageFile(kParentPage, "text/html; charset=utf-8");
  }

  using Handler = Reply (Service::*)(const json&);
  static const std::pair<std::string_view, Handler> kRoutes[] = {
      {tep::kPCMonitorInfo, &Service::pcMonitorInfo},
      {tep::kToggleMonitor, &Service::toggleMonitor},
      {tep::kExtensionRequest, &Service::extensionRequest},
      {tep::kDeviceInfo, &Service::deviceInfo},
      {tep::kUpdateDeviceInfo, &Service::updateDeviceInfo},
      {tep::kDeleteDevice, &Service::deleteDevice},
      {tep::kGetInfo, nullptr},
      {tep::kRegister, &Service::registerAccount},
      {tep::kPcSocialLoginAuth, &Service::pcSocialLoginAuth},
      {tep::kSocialReg, &Service::socialReg},
  };
  for (const auto& [routePath, handler] : kRoutes) {
    if (path != routePath) continue;
    if (body.size() > options_.maxBodyBytes) {
      return failure(413, "request too large", std::nullopt, shapeOf(path));
    }
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      throw BadRequest{"the body is not a JSON object"};
    }
    return handler != nullptr ? (this->*handler)(request) : getInfo(request, client);
  }
  return failure(404, "unknown path");
}

// ---------------------------------------------------------------- helpers

bool Service::checkPassword(const std::string& hash, const std::string& password) {
  hashSlots_.acquire();
  const bool right = verifyPassword(hash, password);
  hashSlots_.release();
  return right;
}

std::variant<Account, Reply> Service::passwordLogin(const std::string& email,
                                                    const std::string& password,
                                                    std::string_view client) {
  const std::string key = emailKey(email);
  const std::string address(client);
  const std::int64_t wait = loginLimiter_.retryAfter(key, address, clock_.now());
  if (wait > 0) {
    Reply refusal = failure(429, "too many logins");
    refusal.headers.emplace_back("Retry-After", std::to_string(wait));
    return refusal;
  }
  std::optional<Account> account;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    account = store_.accountByEmail(email);
  }
  if (!account) {
    std::call_once(dummyHashOnce_, [this] { dummyHash_ = hashPassword(newAccessToken()); });
  }
  // The same hash work for an unknown address as for a known one.
  const bool right = checkPassword(account ? account->passwordHash : dummyHash_, password);
  if (!account || !right) {
    loginLimiter_.failed(key, address, clock_.now());
    // The same answer for an unknown address and a wrong password.
    return failure(401, "authentication_failed");
  }
  loginLimiter_.succeeded(key);
  return *account;
}

std::string Service::issueToken(std::int64_t accountId, TokenScope scope) {
  std::string token = newAccessToken();
  store_.insertToken(tokenDigest(token), accountId, clock_.now() + options_.tokenLifetime, scope);
  return token;
}

std::optional<std::int64_t> Service::accountOfToken(std::string_view token, TokenScope scope) {
  if (token.empty() || token.size() > 256) return std::nullopt;
  return store_.tokenAccount(tokenDigest(token), clock_.now(), scope);
}

std::optional<std::int64_t> Service::accountOfBearer(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.substr(0, kBearer.size()) != kBearer) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  return accountOfToken(authorization.substr(kBearer.size()), TokenScope::Parent);
}

bool Service::isPublisher(const Account& account) const {
  return !options_.publisherEmail.empty() &&
         emailKey(account.email) == emailKey(options_.publisherEmail);
}

double Service::latestVersion() {
  const auto release = store_.latestReleaseInfo();
  return release ? release->version : options_.defaultLatestVersion;
}

std::string Service::extensionState(std::int64_t deviceId) {
  const auto latest = store_.latestExtension(deviceId);
  if (latest && clock_.now() - latest->created < options_.extensionWindow) return latest->state;
  return "";
}

json Service::policyData(const Device& d, bool unsetAsNull) {
  json data{
      {"id", d.id},
      {"user_id", d.accountId},
      {"child_id", d.childId},
      {"monitor_active", d.monitorActive},
      {"device_active", d.deviceActive},
      {"parameter_modified", d.parameterModified},
      {"mainswitch_gaming", d.mainswitchGaming},
      {"mainswitch_youtube", d.mainswitchYoutube},
      {"mainswitch_socialmedia", d.mainswitchSocialmedia},
      {"extension_request", extensionState(d.id)},
      {"latest_version", latestVersion()},
      {"is_school_device", d.isSchoolDevice},
      {"mainSwitchOnOff", d.mainSwitchOnOff},
      {"mandatoryBreakDuration", d.mandatoryBreakDuration},
      {"extensionAutoAllowed", d.extensionAutoAllowed},
      {"timezone", d.timezone},
      {"serverTime", clock_.now()},
  };
  // The Macs use their "not set" defaults for settings that are left out.
  const auto put = [&](const char* key, const std::optional<std::int64_t>& value) {
    if (value) {
      data[key] = *value;
    } else if (unsetAsNull) {
      data[key] = nullptr;
    }
  };
  put("screen_off_start", d.screenOffStart);
  put("screen_off_stop", d.screenOffStop);
  put("mainswitch_timer", d.mainswitchTimer);
  put("mainSwitchAutoOnTime", d.mainSwitchAutoOnTime);
  put("school_hour_start", d.schoolHourStart);
  put("school_hour_stop", d.schoolHourStop);
  put("mainSwitchAutoOffTime", d.mainSwitchAutoOffTime);
  return data;
}

// ---------------------------------------------------------------- device endpoints

Reply Service::pcMonitorInfo(const json& request) {
  const auto permissionStatus = optionalInteger(request, "permissionStatus");
  if (!has(request, "dbID")) {
    // The policy request, by the Mac's hardware UUID.
    const std::string uuid = requiredText(request, "uuid");
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(store_.db());
    auto device = store_.deviceByUUID(uuid);
    if (!device) return failure(404, "not registered", 404, Shape::Policy);
    if (permissionStatus && *permissionStatus != device->permissionStatus) {
      device->permissionStatus = *permissionStatus;
      store_.saveDevice(*device);
    }
    json answer{{"PCMonitorInfo", listedSuccess(policyData(*device))}};
    transaction.commit();
    return jsonReply(200, answer, "success");
  }

  // The usage report.
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::int64_t dbID = requiredInteger(request, "dbID");
  const auto lastUsed = optionalInteger(request, "lastUsed");
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  auto device = store_.deviceById(dbID);
  if (!device || device->accountId != userId) {
    return failure(404, "not registered", 404, Shape::Policy);
  }
  const std::int64_t now = clock_.now();
  const Verdict verdict = applyUsageReport(device->usage, device->rules(), lastUsed, now);
  if (permissionStatus) device->permissionStatus = *permissionStatus;
  device->lastReport = now;
  const json data = policyData(*device);
  // The answer carries the change; from now on it counts as delivered.
  device->parameterModified = false;
  store_.saveDevice(*device);
  json answer{{"PCMonitorInfo", listedSuccess(data)},
              {"validateScreenTime", listedSuccess(verdictData(verdict))}};
  transaction.commit();
  return jsonReply(200, answer, "success");
}

Reply Service::toggleMonitor(const json& request) {
  const std::int64_t userId = requiredInteger(request, "userId");
  if (has(request, "timezone")) {
    // The time-zone report at start-up.
    const std::int64_t dbID = requiredInteger(request, "dbID");
    const std::string zone = requiredText(request, "timezone", kZoneLength);
    if (!tg::isKnownTimeZone(zone)) return failure(400, "unknown time zone");
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(store_.db());
    auto device = store_.deviceById(dbID);
    if (!device || device->accountId != userId) return failure(404, "not registered");
    device->timezone = zone;
    store_.saveDevice(*device);
    transaction.commit();
    return success(json{{"timezone", zone}});
  }

  const bool monitorActive = requiredFlag(request, "monitorActive");
  const auto switchedAt = optionalInteger(request, "mainSwitchOnOff");
  const auto childId = optionalInteger(request, "childId");
  const auto uuid = optionalText(request, "uuid");
  if (!uuid && !childId) throw BadRequest{"uuid or childId is missing"};

  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  const std::int64_t now = clock_.now();
  std::vector<Device> devices;
  if (uuid) {
    auto device = store_.deviceByUUID(*uuid);
    if (device && device->accountId == userId) devices.push_back(std::move(*device));
  } else {
    for (auto& device : store_.devicesOf(userId)) {
      if (device.childId == *childId) devices.push_back(std::move(device));
    }
  }
  if (devices.empty()) return failure(404, "not registered");
  for (auto& device : devices) {
    if (device.monitorActive == monitorActive) continue;
    device.monitorActive = monitorActive;
    // The switch time the Mac names (the start of its automatic free time) is kept when it lies
    // in the past; anything else is the moment of this request.
    device.mainSwitchOnOff =
        (switchedAt && *switchedAt >= 0 && *switchedAt <= now) ? *switchedAt : now;
    store_.saveDevice(device);
  }
  transaction.commit();
  return success(json{{"monitor_active", monitorActive}});
}

Reply Service::extensionRequest(const json& request) {
  const std::int64_t dbID = requiredInteger(request, "dbID");
  const std::string type = requiredText(request, "type");
  if (type != "extension") return failure(400, "unknown type", std::nullopt, Shape::Extension);
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  const auto device = store_.deviceById(dbID);
  if (!device) return failure(404, "not registered", 404, Shape::Extension);
  std::string state = extensionState(device->id);
  if (state.empty()) {
    // No request is open: this one opens a new request for the parent to decide.
    store_.insertExtension(device->id, clock_.now());
    state = "RQ";
  }
  transaction.commit();
  return success(json{{"extension_request", state}});
}

Reply Service::deviceInfo(const json& request) {
  const std::string uuid = requiredText(request, "uuid");
  std::lock_guard<std::mutex> lock(mutex_);
  const auto device = store_.deviceByUUID(uuid);
  if (!device) return failure(404, "not registered");
  return success(json{{"status", "registered"}, {"userId", device->accountId}});
}

Reply Service::updateDeviceInfo(const json& request) {
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::string uuid = requiredText(request, "uuid");
  const std::string token = requiredText(request, "accessToken");
  const std::string childName = requiredName(request, "childName");
  const std::string deviceName = requiredName(request, "deviceName");
  std::string zone = optionalText(request, "timezone", kZoneLength).value_or("");
  // An unknown zone is not kept; the Mac then reports its own zone at start-up.
  if (!tg::isKnownTimeZone(zone)) zone.clear();
  if (uuid.empty()) throw BadRequest{"uuid is empty"};

  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  if (accountOfToken(token, TokenScope::Setup) != userId) {
    return failure(401, "authentication_failed");
  }
  auto device = store_.deviceByUUID(uuid);
  if (device && device->accountId != userId) return failure(403, "not allowed");
  if (!device && store_.deviceCount(userId) >= options_.maxDevices) {
    return failure(403, "child max reached");
  }
  const std::int64_t childId = store_.childFor(userId, childName);
  std::int64_t id = 0;
  if (device) {
    device->childId = childId;
    device->name = deviceName;
    if (!zone.empty()) device->timezone = zone;
    store_.saveDevice(*device);
    id = device->id;
  } else {
    Device fresh;
    fresh.uuid = uuid;
    fresh.accountId = userId;
    fresh.childId = childId;
    fresh.name = deviceName;
    fresh.timezone = zone;
    id = store_.insertDevice(fresh);
  }
  transaction.commit();
  return success(json{{"dbID", id}, {"childId", childId}});
}

Reply Service::deleteDevice(const json& request) {
  const std::string uuid = requiredText(request, "uuid");
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::string token = requiredText(request, "accessToken");
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  if (accountOfToken(token, TokenScope::Setup) != userId) {
    return failure(401, "authentication_failed");
  }
  const auto device = store_.deviceByUUID(uuid);
  if (!device) return failure(404, "not registered");
  if (device->accountId != userId) return failure(403, "not allowed");
  store_.deleteDevice(device->id);
  transaction.commit();
  return success(json{{"deleted", device->id}});
}

// ---------------------------------------------------------------- accounts

Reply Service::getInfo(const json& request, std::string_view client) {
  const std::string username = optionalText(request, "username", kEmailLength).value_or("");
  const std::string password = optionalText(request, "password", kPasswordLength).value_or("");
  const std::string uuid = optionalText(request, "uuid").value_or("");
  const std::string role = optionalText(request, "role").value_or("");
  if (username.empty() || password.empty()) return failure(400, "wp_login_failed");

  auto login = passwordLogin(username, password, client);
  if (auto* refusal = std::get_if<Reply>(&login)) return std::move(*refusal);
  const Account* account = &std::get<Account>(login);
  if (role != "C") return failure(403, "not allowed");

  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  json data{{"userId", account->id},
            {"user_id", account->id},
            {"device_role", "C"},
            {"userFirstname", account->firstName}};
  if (!uuid.empty()) {
    const auto device = store_.deviceByUUID(uuid);
    if (device && device->accountId != account->id) return failure(403, "not allowed");
    if (device) {
      data["deviceName"] = device->name;
      data["monitor_active"] = device->monitorActive ? 1 : 0;
    } else if (store_.deviceCount(account->id) >= options_.maxDevices) {
      return failure(403, "child max reached");
    }
  }
  // The setup application's token reaches the setup endpoints only, not the parent API.
  data["accessToken"] = issueToken(account->id, TokenScope::Setup);
  transaction.commit();
  return success(data);
}

Reply Service::registerAccount(const json& request) {
  Account account;
  account.firstName = requiredName(request, "firstname");
  account.lastName = requiredName(request, "lastname");
  account.email = requiredText(request, "email", kEmailLength);
  const std::string password = requiredText(request, "password", kPasswordLength);
  if (!validEmail(account.email)) return failure(400, "Email not valid.");
  if (password.empty()) throw BadRequest{"password is empty"};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_.accountByEmail(account.email)) return failure(409, "Email already registered.");
  }
  hashSlots_.acquire();
  account.passwordHash = hashPassword(password);
  hashSlots_.release();
  if (account.passwordHash.empty()) return failure(500, "server error");

  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  if (store_.accountByEmail(account.email)) return failure(409, "Email already registered.");
  account.id = store_.insertAccount(account);
  const std::string token = issueToken(account.id, TokenScope::Parent);
  transaction.commit();
  return success(
      json{{"userId", account.id}, {"userFirstname", account.firstName}, {"accessToken", token}});
}

Reply Service::pcSocialLoginAuth(const json& request) {
  const std::string email = requiredText(request, "email", kEmailLength);
  const std::string uuid = requiredText(request, "uuid");
  const std::string role = optionalText(request, "role").value_or("");
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(store_.db());
    const auto account = store_.accountByEmail(email);
    if (!account) return failure(404, "unknown account", -101);
    if (role != "C") return failure(403, "not allowed", -102);
    const auto device = store_.deviceByUUID(uuid);
    if (device && device->accountId != account->id) return failure(403, "not allowed", -102);
    const std::int64_t now = clock_.now();
    const auto pending = store_.socialLogin(account->id, uuid);
    const bool approvedStill =
        pending && pending->state == "AL" && now - pending->created < options_.socialLoginWindow;
    // Asking again keeps an approval that is still waiting to be used.
    if (!approvedStill) store_.putSocialLogin(account->id, uuid, now, "RQ");
    transaction.commit();
    return success(json{{"status", device ? "true" : "new device"}, {"userId", account->id}});
  } catch (const SqliteError&) {
    return failure(500, "database error", -201);
  }
}

Reply Service::socialReg(const json& request) {
  const std::int64_t userId = requiredInteger(request, "user_id");
  const std::string uuid = requiredText(request, "uuid");
  const std::string role = optionalText(request, "role").value_or("");
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(store_.db());
    const auto account = store_.accountById(userId);
    const auto pending = account ? store_.socialLogin(userId, uuid) : std::nullopt;
    if (!pending || pending->state != "AL" ||
        clock_.now() - pending->created >= options_.socialLoginWindow) {
      return failure(401, "not authorized");
    }
    if (role != "C") return failure(403, "not allowed");
    const auto device = store_.deviceByUUID(uuid);
    if (device && device->accountId != userId) return failure(403, "not allowed");
    if (!device && store_.deviceCount(userId) >= options_.maxDevices) {
      return failure(403, "child max reached");
    }
    // An approval lets one login through.
    store_.setSocialLoginState(pending->id, "US");
    json data{{"userId", userId},
              {"userFirstname", account->firstName},
              {"accessToken", issueToken(userId, TokenScope::Setup)}};
    if (device) data["deviceName"] = device->name;
    transaction.commit();
    return success(data);
  } catch (const SqliteError&) {
    return failure(500, "database error", 204);
  }
}

// ---------------------------------------------------------------- releases

Reply Service::releaseFile(bool signature) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto release = signature ? store_.latestReleaseInfo() : store_.latestRelease();
  if (!release) return failure(404, "no release published");
  Reply reply;
  reply.outcome = "success";
  if (signature) {
    reply.body = release->signatureHex;
    reply.contentType = "text/plain";
  } else {
    reply.body = release->archive;
    reply.contentType = "application/zip";
  }
  return reply;
}

}  // namespace tgservice
