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

}  // namespace

std::size_t maxRequestBytes(const ServiceOptions& options) {
  return std::max(options.maxBodyBytes, options.maxReleaseBytes);
}

Service::Service(SqliteDb& db, const ServiceClock& clock, ServiceOptions options)
    : store_(db), clock_(clock), options_(std::move(options)) {
  store_.migrate();
}

Reply Service::handle(std::string_view method, std::string_view path, std::string_view body,
                      std::string_view authorization) {
  const Shape shape = shapeOf(path);
  try {
    return route(method, path, body, authorization);
  } catch (const BadRequest& bad) {
    return failure(400, "bad request: " + bad.message, std::nullopt, shape);
  } catch (const SqliteError&) {
    return failure(500, "storage error", std::nullopt, shape);
  } catch (const std::exception&) {
    return failure(500, "server error", std::nullopt, shape);
  }
}

Reply Service::route(std::string_view method, std::string_view path, std::string_view body,
                     std::string_view authorization) {
  if (path == "/api" || path.substr(0, 5) == "/api/") {
    return parentApi(method, path, body, authorization);
  }
  if (method == "GET") {
    if (path == tep::kUpdateArchive) return releaseFile(false);
    if (path == tep::kUpdateSignature) return releaseFile(true);
    if (path == "/" || path == "/parent") {
      Reply page;
      page.body = std::string(kParentPage);
      page.contentType = "text/html; charset=utf-8";
      page.outcome = "success";
      return page;
    }
    return failure(404, "unknown path");
  }
  if (method != "POST") return failure(405, "method not allowed", std::nullopt, shapeOf(path));

  using Handler = Reply (Service::*)(const json&);
  static const std::pair<std::string_view, Handler> kRoutes[] = {
      {tep::kPCMonitorInfo, &Service::pcMonitorInfo},
      {tep::kToggleMonitor, &Service::toggleMonitor},
      {tep::kExtensionRequest, &Service::extensionRequest},
      {tep::kDeviceInfo, &Service::deviceInfo},
      {tep::kUpdateDeviceInfo, &Service::updateDeviceInfo},
      {tep::kDeleteDevice, &Service::deleteDevice},
      {tep::kGetInfo, &Service::getInfo},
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
    return (this->*handler)(request);
  }
  return failure(404, "unknown path");
}

// ---------------------------------------------------------------- helpers

std::optional<Account> Service::accountOfPassword(const std::string& email,
                                                  const std::string& password) {
  std::optional<Account> account;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    account = store_.accountByEmail(email);
  }
  if (!account || !verifyPassword(account->passwordHash, password)) return std::nullopt;
  return account;
}

std::string Service::issueToken(std::int64_t accountId) {
  std::string token = newAccessToken();
  store_.insertToken(tokenDigest(token), accountId, clock_.now() + options_.tokenLifetime);
  return token;
}

std::optional<std::int64_t> Service::accountOfToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return std::nullopt;
  return store_.tokenAccount(tokenDigest(token), clock_.now());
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
  if (accountOfToken(token) != userId) return failure(401, "authentication_failed");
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
  if (accountOfToken(token) != userId) return failure(401, "authentication_failed");
  const auto device = store_.deviceByUUID(uuid);
  if (!device) return failure(404, "not registered");
  if (device->accountId != userId) return failure(403, "not allowed");
  store_.deleteDevice(device->id);
  transaction.commit();
  return success(json{{"deleted", device->id}});
}

// ---------------------------------------------------------------- accounts

Reply Service::getInfo(const json& request) {
  const std::string username = optionalText(request, "username", kEmailLength).value_or("");
  const std::string password = optionalText(request, "password", kPasswordLength).value_or("");
  const std::string uuid = optionalText(request, "uuid").value_or("");
  const std::string role = optionalText(request, "role").value_or("");
  if (username.empty() || password.empty()) return failure(400, "wp_login_failed");

  // The same answer for an unknown address and a wrong password.
  const auto account = accountOfPassword(username, password);
  if (!account) return failure(401, "authentication_failed");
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
  data["accessToken"] = issueToken(account->id);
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
  account.passwordHash = hashPassword(password);
  if (account.passwordHash.empty()) return failure(500, "server error");

  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  if (store_.accountByEmail(account.email)) return failure(409, "Email already registered.");
  account.id = store_.insertAccount(account);
  const std::string token = issueToken(account.id);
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
              {"accessToken", issueToken(userId)}};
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
