// The parent API: JSON under /api/, authenticated by the parent's access token
// ("Authorization: Bearer <token>").
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "common/time_zone.h"
#include "service/replies.h"
#include "service/request_fields.h"
#include "service/service.h"

namespace tgservice {

using json = nlohmann::json;

namespace {

constexpr std::int64_t kListWindow = 86400;  // decisions older than a day are not listed

std::optional<std::int64_t> parseId(std::string_view text) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

json optionalValue(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// A setting that may be cleared with null: absent -> untouched.
struct Range {
  std::int64_t low;
  std::int64_t high;
};

bool readRanged(const json& request, const char* key, Range range,
                std::optional<std::int64_t>& target) {
  if (!request.contains(key)) return false;
  if (request.at(key).is_null()) {
    target.reset();
    return true;
  }
  const std::int64_t value = requiredInteger(request, key);
  if (value < range.low || value > range.high) {
    throw BadRequest{std::string(key) + " is out of range"};
  }
  target = value;
  return true;
}

bool readBool(const json& request, const char* key, bool& target) {
  if (!request.contains(key)) return false;
  const auto& value = request.at(key);
  if (!value.is_boolean()) throw BadRequest{std::string(key) + " must be true or false"};
  target = value.get<bool>();
  return true;
}

std::string decision(const json& request) {
  const std::string value = requiredText(request, "decision");
  if (value != "AL" && value != "RE") throw BadRequest{"decision must be AL or RE"};
  return value;
}

}  // namespace

json Service::deviceView(Device& d) {
  const std::int64_t now = clock_.now();
  const Verdict verdict = currentVerdict(d.usage, d.rules(), now);
  json policy = policyData(d, true);
  policy.erase("serverTime");
  policy["daily_allowance"] = optionalValue(d.dailyAllowance);
  policy["break_after"] = optionalValue(d.breakAfter);
  return json{{"id", d.id},
              {"uuid", d.uuid},
              {"name", d.name},
              {"childId", d.childId},
              {"childName", d.childName},
              {"permissionStatus", d.permissionStatus},
              {"lastReport", optionalValue(d.lastReport)},
              {"policy", policy},
              {"usage",
               {{"day", d.usage.day},
                {"usedSeconds", d.usage.dayUsedSeconds},
                {"stretchSeconds", d.usage.stretchSeconds},
                {"lastUsed", optionalValue(d.usage.lastUsed)},
                {"breakStart", optionalValue(d.usage.breakStart)}}},
              {"verdict", verdictData(verdict)},
              {"serverTime", now}};
}

Reply Service::parentApi(std::string_view method, std::string_view path, std::string_view body,
                         std::string_view authorization, std::string_view client) {
  if (body.size() > bodyLimit(method, path)) return failure(413, "request too large");
  const auto parse = [&body] {
    json request = json::object();
    if (!body.empty()) {
      request = json::parse(body, nullptr, false);
      if (request.is_discarded() || !request.is_object()) {
        throw BadRequest{"the body is not a JSON object"};
      }
    }
    return request;
  };
  if (path == "/api/login") return apiLogin(parse(), client);

  // The token is checked before the body is parsed.
  const std::optional<std::int64_t> accountId = accountOfBearer(authorization);
  if (!accountId) return failure(401, "not authorized");
  const json request = parse();
  if (path == "/api/releases") return apiPublishRelease(*accountId, request);
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view token = authorization.substr(kBearer.size());

  const auto parts = segments(path);  // parts[0] == "api"
  std::lock_guard<std::mutex> lock(mutex_);
  if (parts.size() == 2 && parts[1] == "account" && method == "GET") {
    const auto account = store_.accountById(*accountId);
    if (!account) return failure(401, "not authorized");
    return success(json{{"userId", account->id},
                        {"email", account->email},
                        {"userFirstname", account->firstName},
                        {"publisher", isPublisher(*account)}});
  }
  if (parts.size() == 2 && parts[1] == "logout" && method == "POST") {
    Transaction transaction(store_.db());
    store_.deleteToken(tokenDigest(token));
    transaction.commit();
    return success(json::object());
  }
  if (parts.size() == 2 && parts[1] == "devices" && method == "GET") {
    json list = json::array();
    for (auto& device : store_.devicesOf(*accountId)) list.push_back(deviceView(device));
    return success(list);
  }
  if (parts.size() >= 3 && parts.size() <= 4 && parts[1] == "devices") {
    const auto id = parseId(parts[2]);
    if (!id) return failure(404, "unknown device");
    return apiDevice(*accountId, method, *id, parts.size() == 4 ? parts[3] : "", request);
  }
  if (parts.size() == 2 && parts[1] == "extensions" && method == "GET") {
    json list = json::array();
    for (const auto& e : store_.extensionsOf(*accountId, clock_.now() - kListWindow)) {
      list.push_back(json{{"id", e.id},
                          {"deviceId", e.deviceId},
                          {"created", e.created},
                          {"state", e.state},
                          {"open", clock_.now() - e.created < options_.extensionWindow}});
    }
    return success(list);
  }
  if (parts.size() == 3 && parts[1] == "extensions" && method == "POST") {
    const auto id = parseId(parts[2]);
    if (!id) return failure(404, "unknown request");
    return apiDecideExtension(*accountId, *id, request);
  }
  if (parts.size() == 2 && parts[1] == "social-logins" && method == "GET") {
    json list = json::array();
    for (const auto& s : store_.socialLoginsOf(*accountId, clock_.now() - kListWindow)) {
      list.push_back(
          json{{"id", s.id}, {"uuid", s.uuid}, {"created", s.created}, {"state", s.state}});
    }
    return success(list);
  }
  if (parts.size() == 3 && parts[1] == "social-logins" && method == "POST") {
    const auto id = parseId(parts[2]);
    if (!id) return failure(404, "unknown request");
    return apiDecideSocialLogin(*accountId, *id, request);
  }
  return failure(404, "unknown path");
}

Reply Service::apiLogin(const json& request, std::string_view client) {
  const std::string email = requiredText(request, "email", kEmailLength);
  const std::string password = requiredText(request, "password", kPasswordLength);
  auto login = passwordLogin(email, password, client);
  if (auto* refusal = std::get_if<Reply>(&login)) return std::move(*refusal);
  const Account* account = &std::get<Account>(login);
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(store_.db());
  const std::string token = issueToken(account->id, TokenScope::Parent);
  transaction.commit();
  return success(
      json{{"userId", account->id}, {"userFirstname", account->firstName}, {"accessToken", token}});
}

Reply Service::apiDevice(std::int64_t accountId, std::string_view method, std::int64_t deviceId,
                         std::string_view action, const json& request) {
  Transaction transaction(store_.db());
  auto device = store_.deviceById(deviceId);
  // Another account's device is reported like a missing one.
  if (!device || device->accountId != accountId) return failure(404, "unknown device");

  if ((action.empty() || action == "usage") && method == "GET") {
    json view = deviceView(*device);
    transaction.commit();
    if (action.empty()) return success(view);
    json usage = view["usage"];
    usage["verdict"] = view["verdict"];
    usage["daily_allowance"] = view["policy"]["daily_allowance"];
    usage["break_after"] = view["policy"]["break_after"];
    usage["mandatoryBreakDuration"] = view["policy"]["mandatoryBreakDuration"];
    usage["serverTime"] = view["serverTime"];
    return success(usage);
  }
  if ((action.empty() && method == "DELETE") || (action == "delete" && method == "POST")) {
    store_.deleteDevice(device->id);
    transaction.commit();
    return success(json{{"deleted", deviceId}});
  }
  if (action != "policy" || method != "POST") return failure(404, "unknown path");

  static const char* const kKnown[] = {"monitor_active",
                                       "device_active",
                                       "mainswitch_gaming",
                                       "mainswitch_youtube",
                                       "mainswitch_socialmedia",
                                       "screen_off_start",
                                       "screen_off_stop",
                                       "mainswitch_timer",
                                       "is_school_device",
                                       "school_hour_start",
                                       "school_hour_stop",
                                       "mainSwitchAutoOnTime",
                                       "mainSwitchAutoOffTime",
                                       "mandatoryBreakDuration",
                                       "extensionAutoAllowed",
                                       "break_after",
                                       "daily_allowance",
                                       "timezone",
                                       "name"};
  for (const auto& item : request.items()) {
    if (std::find_if(std::begin(kKnown), std::end(kKnown),
                     [&](const char* key) { return item.key() == key; }) == std::end(kKnown)) {
      throw BadRequest{"unknown setting"};
    }
  }

  Device& d = *device;
  const Device before = d;
  constexpr Range kTimeOfDay{0, 1439};
  bool monitor = d.monitorActive;
  readBool(request, "monitor_active", monitor);
  readBool(request, "device_active", d.deviceActive);
  readBool(request, "mainswitch_gaming", d.mainswitchGaming);
  readBool(request, "mainswitch_youtube", d.mainswitchYoutube);
  readBool(request, "mainswitch_socialmedia", d.mainswitchSocialmedia);
  readBool(request, "is_school_device", d.isSchoolDevice);
  readBool(request, "extensionAutoAllowed", d.extensionAutoAllowed);
  readRanged(request, "screen_off_start", kTimeOfDay, d.screenOffStart);
  readRanged(request, "screen_off_stop", kTimeOfDay, d.screenOffStop);
  readRanged(request, "school_hour_start", kTimeOfDay, d.schoolHourStart);
  readRanged(request, "school_hour_stop", kTimeOfDay, d.schoolHourStop);
  readRanged(request, "mainSwitchAutoOnTime", kTimeOfDay, d.mainSwitchAutoOnTime);
  readRanged(request, "mainSwitchAutoOffTime", kTimeOfDay, d.mainSwitchAutoOffTime);
  readRanged(request, "mainswitch_timer", Range{1, 1440}, d.mainswitchTimer);
  readRanged(request, "break_after", Range{1, 1440}, d.breakAfter);
  readRanged(request, "daily_allowance", Range{0, 1440}, d.dailyAllowance);
  std::optional<std::int64_t> breakDuration = d.mandatoryBreakDuration;
  if (readRanged(request, "mandatoryBreakDuration", Range{0, 1440}, breakDuration)) {
    d.mandatoryBreakDuration = breakDuration.value_or(0);
  }
  if (request.contains("timezone")) {
    const std::string zone = requiredText(request, "timezone", kZoneLength);
    if (!zone.empty() && !tg::isKnownTimeZone(zone)) {
      throw BadRequest{"timezone is not a known zone"};
    }
    d.timezone = zone;
  }
  if (request.contains("name")) {
    d.name = requiredText(request, "name", kNameLength);
    if (d.name.empty()) throw BadRequest{"name is empty"};
  }
  if (monitor != d.monitorActive) {
    d.monitorActive = monitor;
    d.mainSwitchOnOff = clock_.now();
  }
  // The next usage-report answer tells the Mac that settings changed.
  if (!request.empty()) d.parameterModified = true;
  store_.saveDevice(d);
  json view = deviceView(d);
  transaction.commit();
  return success(view);
}

Reply Service::apiDecideExtension(std::int64_t accountId, std::int64_t id, const json& request) {
  const std::string state = decision(request);
  Transaction transaction(store_.db());
  const auto extension = store_.extensionById(id);
  const auto device = extension ? store_.deviceById(extension->deviceId) : std::nullopt;
  if (!device || device->accountId != accountId) return failure(404, "unknown request");
  if (extension->state != "RQ") return failure(409, "already decided");
  store_.setExtensionState(id, state);
  transaction.commit();
  return success(json{{"id", id}, {"state", state}});
}

Reply Service::apiDecideSocialLogin(std::int64_t accountId, std::int64_t id, const json& request) {
  const std::string state = decision(request);
  Transaction transaction(store_.db());
  const auto login = store_.socialLoginById(id);
  if (!login || login->accountId != accountId) return failure(404, "unknown request");
  if (login->state != "RQ") return failure(409, "already decided");
  const std::int64_t now = clock_.now();
  if (now - login->created >= options_.socialLoginWindow) return failure(409, "expired");
  // The approval's window starts now, so the Mac has the whole of it to complete the login.
  store_.putSocialLogin(accountId, login->uuid, now, state);
  transaction.commit();
  return success(json{{"id", id}, {"state", state}});
}

Reply Service::apiPublishRelease(std::int64_t accountId, const json& request) {
  std::optional<Account> account;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    account = store_.accountById(accountId);
  }
  if (!account || !isPublisher(*account)) return failure(403, "not allowed");
  if (!options_.releaseKey) return failure(503, "release signing is not set up");
  if (!request.contains("version") || !request.at("version").is_number()) {
    throw BadRequest{"version must be a number"};
  }
  const double version = request.at("version").get<double>();
  if (!(version > 0 && version < 1000)) throw BadRequest{"version is out of range"};
  const auto& encoded = request.contains("archive") ? request.at("archive") : json();
  if (!encoded.is_string() || encoded.get_ref<const std::string&>().empty()) {
    throw BadRequest{"archive must be base64 text"};
  }
  const auto& text = encoded.get_ref<const std::string&>();
  std::string archive(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(archive.data()), archive.size(),
                        text.data(), text.size(), "\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length == 0) {
    throw BadRequest{"archive must be base64 text"};
  }
  archive.resize(length);

  Release release;
  release.version = version;
  release.signatureHex = options_.releaseKey->signHex(archive);
  release.archive = std::move(archive);
  std::lock_guard<std::mutex> lock(mutex_);
  release.published = clock_.now();
  Transaction transaction(store_.db());
  store_.insertRelease(release);
  transaction.commit();
  return success(json{{"version", version},
                      {"signature", release.signatureHex},
                      {"publicKey", options_.releaseKey->publicKeyHex()},
                      {"bytes", release.archive.size()}});
}

}  // namespace tgservice
