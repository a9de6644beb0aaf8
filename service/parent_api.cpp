#include "service/parent_api.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/time_zone.h"
#include "service/replies.h"
#include "service/request_fields.h"

namespace tg::service {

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

bool isNumber(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path's parts between its slashes, empty ones included.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The digits that stand in the path for the pattern's "{id}" (empty when the pattern has none),
// or absent when the path does not have the pattern's shape.
std::optional<std::string_view> matchPath(std::string_view pattern, std::string_view path) {
  const auto wanted = segments(pattern);
  const auto given = segments(path);
  if (wanted.size() != given.size()) return std::nullopt;
  std::string_view id;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == "{id}") {
      if (!isNumber(given[i])) return std::nullopt;
      id = given[i];
    } else if (wanted[i] != given[i]) {
      return std::nullopt;
    }
  }
  return id;
}

json optionalValue(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

std::string decision(const json& request) {
  const std::string value = requiredText(request, "decision");
  if (value != "AL" && value != "RE") throw BadRequest{"decision must be AL or RE"};
  return value;
}

// ---------------------------------------------------------------- policy settings

struct Range {
  std::int64_t low = 0;
  std::int64_t high = 0;
};

enum class SettingKind {
  Flag,      // true or false
  Minutes,   // a number in the range, or null to clear it
  Duration,  // a number in the range; null sets 0
  Zone,      // a known time zone, or empty
  Name,      // a text that is not empty
};

using SettingField = std::variant<bool Device::*, std::optional<std::int64_t> Device::*,
                                  std::int64_t Device::*, std::string Device::*>;

// A setting the parent may change: its member in the request, what it takes, and the field of
// the device it sets.
struct PolicySetting {
  const char* member;
  SettingKind kind;
  Range range;
  SettingField field;
};

constexpr Range kTimeOfDay{0, 1439};
constexpr Range kNoRange{};

// In the order the request is checked: the first bad member names the failure.
constexpr PolicySetting kPolicySettings[] = {
    {"monitor_active", SettingKind::Flag, kNoRange, &Device::monitorActive},
    {"device_active", SettingKind::Flag, kNoRange, &Device::deviceActive},
    {"mainswitch_gaming", SettingKind::Flag, kNoRange, &Device::mainswitchGaming},
    {"mainswitch_youtube", SettingKind::Flag, kNoRange, &Device::mainswitchYoutube},
    {"mainswitch_socialmedia", SettingKind::Flag, kNoRange, &Device::mainswitchSocialmedia},
    {"is_school_device", SettingKind::Flag, kNoRange, &Device::isSchoolDevice},
    {"extensionAutoAllowed", SettingKind::Flag, kNoRange, &Device::extensionAutoAllowed},
    {"screen_off_start", SettingKind::Minutes, kTimeOfDay, &Device::screenOffStart},
    {"screen_off_stop", SettingKind::Minutes, kTimeOfDay, &Device::screenOffStop},
    {"school_hour_start", SettingKind::Minutes, kTimeOfDay, &Device::schoolHourStart},
    {"school_hour_stop", SettingKind::Minutes, kTimeOfDay, &Device::schoolHourStop},
    {"mainSwitchAutoOnTime", SettingKind::Minutes, kTimeOfDay, &Device::mainSwitchAutoOnTime},
    {"mainSwitchAutoOffTime", SettingKind::Minutes, kTimeOfDay, &Device::mainSwitchAutoOffTime},
    {"mainswitch_timer", SettingKind::Minutes, Range{1, 1440}, &Device::mainswitchTimer},
    {"break_after", SettingKind::Minutes, Range{1, 1440}, &Device::breakAfter},
    {"daily_allowance", SettingKind::Minutes, Range{0, 1440}, &Device::dailyAllowance},
    {"mandatoryBreakDuration", SettingKind::Duration, Range{0, 1440},
     &Device::mandatoryBreakDuration},
    {"timezone", SettingKind::Zone, kNoRange, &Device::timezone},
    {"name", SettingKind::Name, kNoRange, &Device::name},
};

std::optional<std::int64_t> rangedValue(const json& request, const PolicySetting& setting) {
  if (request.at(setting.member).is_null()) return std::nullopt;
  const std::int64_t value = requiredInteger(request, setting.member);
  if (value < setting.range.low || value > setting.range.high) {
    throw BadRequest{std::string(setting.member) + " is out of range"};
  }
  return value;
}

// Sets the device's field from the request's member when the request has it.
void applySetting(const PolicySetting& setting, const json& request, Device& device) {
  if (!request.contains(setting.member)) return;
  const json& value = request.at(setting.member);
  switch (setting.kind) {
    case SettingKind::Flag:
      if (!value.is_boolean()) {
        throw BadRequest{std::string(setting.member) + " must be true or false"};
      }
      device.*std::get<bool Device::*>(setting.field) = value.get<bool>();
      return;
    case SettingKind::Minutes:
      device.*std::get<std::optional<std::int64_t> Device::*>(setting.field) =
          rangedValue(request, setting);
      return;
    case SettingKind::Duration:
      device.*std::get<std::int64_t Device::*>(setting.field) =
          rangedValue(request, setting).value_or(0);
      return;
    case SettingKind::Zone: {
      const std::string zone = requiredText(request, setting.member, kZoneLength);
      if (!zone.empty() && !tg::isKnownTimeZone(zone)) {
        throw BadRequest{std::string(setting.member) + " is not a known zone"};
      }
      device.*std::get<std::string Device::*>(setting.field) = zone;
      return;
    }
    case SettingKind::Name:
      device.*std::get<std::string Device::*>(setting.field) =
          requiredName(request, setting.member);
      return;
  }
}

bool isKnownSetting(const std::string& member) {
  return std::any_of(std::begin(kPolicySettings), std::end(kPolicySettings),
                     [&](const PolicySetting& setting) { return member == setting.member; });
}

// The caller's device named in the path; another account's device is reported like a missing
// one.
std::optional<Device> ownDevice(LockedStore& store, const ParentApi::Call& call) {
  auto device = store->deviceById(call.id);
  if (!device || device->accountId != call.accountId) return std::nullopt;
  return device;
}

}  // namespace

// ---------------------------------------------------------------- routes

std::span<const ParentApi::Route> ParentApi::routes() {
  static constexpr Route kRoutes[] = {
      {"POST", "/api/login", nullptr, nullptr},  // the one route without a token
      {"GET", "/api/account", &ParentApi::account, nullptr},
      {"POST", "/api/logout", &ParentApi::logout, nullptr},
      {"POST", "/api/releases", &ParentApi::publishRelease, nullptr},
      {"GET", "/api/devices", &ParentApi::devices, nullptr},
      {"GET", "/api/devices/{id}", &ParentApi::device, "unknown device"},
      {"DELETE", "/api/devices/{id}", &ParentApi::removeDevice, "unknown device"},
      {"GET", "/api/devices/{id}/usage", &ParentApi::deviceUsage, "unknown device"},
      {"POST", "/api/devices/{id}/delete", &ParentApi::removeDevice, "unknown device"},
      {"POST", "/api/devices/{id}/policy", &ParentApi::changePolicy, "unknown device"},
      {"GET", "/api/extensions", &ParentApi::extensions, nullptr},
      {"POST", "/api/extensions/{id}", &ParentApi::decideExtension, "unknown request"},
      {"GET", "/api/social-logins", &ParentApi::socialLogins, nullptr},
      {"POST", "/api/social-logins/{id}", &ParentApi::decideSocialLogin, "unknown request"},
      {"POST", "/api/devices/{id}/week", &ParentApi::changeWeek, "unknown device"},
      {"POST", "/api/devices/{id}/bonus", &ParentApi::giveBonus, "unknown device"},
      {"GET", "/api/mail", &ParentApi::mailSettings, nullptr},
      {"POST", "/api/mail", &ParentApi::changeMailSettings, nullptr},
      {"POST", "/api/social-logins/{id}/dismiss-address", &ParentApi::dismissSocialLoginsFrom,
       "unknown request"},
  };
  return kRoutes;
}

std::string ParentApi::allowedMethods(std::string_view path) {
  std::string allowed;
  for (const Route& route : routes()) {
    if (!matchPath(route.path, path)) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += route.method;
  }
  return allowed;
}

Reply ParentApi::handle(std::string_view method, std::string_view path, std::string_view body,
                        std::string_view authorization, std::string_view client, bool& proven,
                        std::string_view deviceCookie) {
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
  if (path == "/api/login") return login(parse(), client, deviceCookie);

  // The token is checked before the body is parsed.
  const std::optional<std::int64_t> accountId = core_.accountOfBearer(authorization);
  if (!accountId) return failure(401, "not authorized");
  proven = true;
  const json request = parse();
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view token = authorization.substr(kBearer.size());

  for (const Route& route : routes()) {
    if (route.method != method || route.handler == nullptr) continue;
    const auto idText = matchPath(route.path, path);
    if (!idText) continue;
    std::int64_t id = 0;
    if (route.unknownId != nullptr) {
      const auto parsed = parseId(*idText);
      if (!parsed) return failure(404, route.unknownId);
      id = *parsed;
    }
    return (this->*route.handler)(Call{*accountId, id, request, token});
  }
  return failure(404, "unknown path");
}

// ---------------------------------------------------------------- handlers

Reply ParentApi::login(const json& request, std::string_view client,
                       std::string_view deviceCookie) {
  const std::string email = requiredText(request, "email", kEmailLength);
  const std::string password = requiredText(request, "password", kPasswordLength);
  auto login = core_.passwordLogin(email, password, client, deviceCookie);
  if (auto* refusal = std::get_if<Reply>(&login)) return std::move(*refusal);
  const Account* account = &std::get<Account>(login);
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const std::string token = core_.issueToken(store, account->id, TokenScope::Parent);
  transaction.commit();
  return core_.withDeviceCookie(
      success(json{
          {"userId", account->id}, {"userFirstname", account->firstName}, {"accessToken", token}}),
      email);
}

Reply ParentApi::account(const Call& call) {
  const auto account = core_.lockStore()->accountById(call.accountId);
  if (!account) return failure(401, "not authorized");
  return success(json{{"userId", account->id},
                      {"email", account->email},
                      {"userFirstname", account->firstName},
                      {"publisher", core_.isPublisher(*account)}});
}

Reply ParentApi::logout(const Call& call) {
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  store->deleteToken(tokenDigest(call.token));
  transaction.commit();
  return success(json::object());
}

Reply ParentApi::publishRelease(const Call& call) {
  return releases_.publish(call.accountId, call.request);
}

namespace {

// The installation's health: the groups of components missing now ("missing", a bit mask) and
// since when; once all are back, when that was and what had been missing.
json healthView(LockedStore& store, const Device& d) {
  const auto changes = store->healthChangesOf(d.id, 2);
  json health{{"missing", d.permissionStatus},
              {"missingSince", nullptr},
              {"repaired", nullptr},
              {"repairedMissing", nullptr}};
  if (changes.empty() || changes[0].missing != d.permissionStatus) return health;
  if (d.permissionStatus != 0) {
    health["missingSince"] = changes[0].at;
  } else if (changes.size() > 1 && changes[1].missing != 0) {
    health["repaired"] = changes[0].at;
    health["repairedMissing"] = changes[1].missing;
  }
  return health;
}

// The device's use on each of the last seven local days that had a report, oldest first; today
// as the rules count it now.
json usageDaysView(LockedStore& store, const Device& d, std::int64_t now) {
  constexpr std::int64_t kDays = 7;
  json days = json::array();
  for (const UsageDay& day :
       store->usageDaysOf(d.id, localDay(now - (kDays - 1) * 86400, d.timezone))) {
    if (day.day == d.usage.day) continue;
    days.push_back(json{{"day", day.day}, {"usedSeconds", day.usedSeconds}});
  }
  days.push_back(json{{"day", d.usage.day}, {"usedSeconds", d.usage.dayUsedSeconds}});
  return days;
}

// The mandatory breaks that began in the last day, oldest first: the page puts today's on its
// timeline.
json breaksView(LockedStore& store, const Device& d, std::int64_t now) {
  json breaks = json::array();
  for (const UsageBreak& pause : store->breaksOf(d.id, now - 86400)) {
    breaks.push_back(json{{"start", pause.start}, {"minutes", pause.minutes}});
  }
  return breaks;
}

// Whether the Mac proves its requests with a bound device key, and the requests refused for
// want of that proof, counted by kind (the latest first): what someone other than the Mac sent
// in its name. The counts written and those this instance has not written yet are added up.
json proofView(LockedStore& store, const RefusalTally& tally, const Device& d) {
  std::vector<RefusalCount> counts = store->refusalsOf(d.id);
  for (const RefusalCount& waiting : tally.pending(d.id)) {
    const auto same = std::find_if(counts.begin(), counts.end(),
                                   [&](const RefusalCount& c) { return c.kind == waiting.kind; });
    if (same == counts.end()) {
      counts.push_back(waiting);
      continue;
    }
    same->count += waiting.count;
    same->since = std::min(same->since, waiting.since);
    same->at = std::max(same->at, waiting.at);
  }
  std::sort(counts.begin(), counts.end(), [](const RefusalCount& a, const RefusalCount& b) {
    return a.at != b.at ? a.at > b.at : a.kind < b.kind;
  });
  json refused = json::array();
  for (const RefusalCount& c : counts) {
    refused.push_back(json{{"kind", c.kind}, {"count", c.count}, {"since", c.since}, {"at", c.at}});
  }
  return json{{"keyBound", d.publicKey.has_value()}, {"refused", refused}};
}

// The Mac's protection as it last reported it; null before its first report.
json protectionView(LockedStore& store, const Device& d) {
  const auto p = store->macProtectionOf(d.id);
  if (!p) return nullptr;
  return json{{"firefoxPolicy", p->firefoxPolicy},
              {"browserProfile", p->browserProfile},
              {"standardAccount", p->standardAccount},
              {"accessibility", p->accessibility},
              {"reportedAt", p->reportedAt}};
}

// The device's use of today as the rules count it now.
json usageView(const Device& d) {
  return json{{"day", d.usage.day},
              {"usedSeconds", d.usage.dayUsedSeconds},
              {"stretchSeconds", d.usage.stretchSeconds},
              {"lastUsed", optionalValue(d.usage.lastUsed)},
              {"breakStart", optionalValue(d.usage.breakStart)}};
}

// What applies on the device's local day now: the day, its weekday (0 Monday), whether it is a
// school holiday, the bonus time given for it and the allowance with it.
json todayView(const Device& d, std::int64_t now) {
  const DayRules today = d.dayRules(now);
  return json{{"day", today.day},
              {"weekday", today.weekday},
              {"schoolHoliday", today.schoolHoliday},
              {"bonusMinutes", today.bonusMinutes},
              {"daily_allowance", optionalValue(today.values.dailyAllowance)}};
}

// This week's use, Monday to Sunday of the device's local week, against each day's allowance:
// days still to come have no use.
json weekUsageView(LockedStore& store, const Device& d, std::int64_t now) {
  const DayRules today = d.dayRules(now);
  // Noon of each day: an hour more or less on the days the clock changes stays within it.
  const std::int64_t noon = tg::startOfDay(now, d.timezone) + 12 * 3600;
  const std::int64_t monday = noon - std::int64_t{today.weekday} * 86400;
  std::vector<UsageDay> used = store->usageDaysOf(d.id, localDay(monday, d.timezone));
  json days = json::array();
  for (int i = 0; i < 7; ++i) {
    const DayRules rules = d.dayRules(monday + std::int64_t{i} * 86400);
    json usedSeconds = nullptr;
    if (rules.day == d.usage.day) {
      usedSeconds = d.usage.dayUsedSeconds;
    } else if (rules.day < today.day) {
      usedSeconds = 0;
      for (const UsageDay& u : used) {
        if (u.day == rules.day) usedSeconds = u.usedSeconds;
      }
    }
    days.push_back(json{{"day", rules.day},
                        {"weekday", rules.weekday},
                        {"usedSeconds", usedSeconds},
                        {"daily_allowance", optionalValue(rules.values.dailyAllowance)},
                        {"bonusMinutes", rules.bonusMinutes}});
  }
  return days;
}

// The week the parent sends: each weekday's values (null: the every-day values) and the school
// holidays, each member replacing what was set when present.
void applyWeek(const json& request, Week& week) {
  for (const auto& item : request.items()) {
    if (item.key() != "days" && item.key() != "holidays") throw BadRequest{"unknown setting"};
  }
  json form = json::object();
  if (request.contains("days")) form["days"] = request.at("days");
  if (request.contains("holidays")) form["holidays"] = request.at("holidays");
  const std::optional<Week> sent = weekFromJSON(form);
  if (!sent) throw BadRequest{"the week is not a week"};
  for (const auto& day : sent->days) {
    if (!day) continue;
    const auto check = [](const std::optional<std::int64_t>& value, Range range) {
      if (value && (*value < range.low || *value > range.high)) {
        throw BadRequest{"a day's value is out of range"};
      }
    };
    check(day->dailyAllowance, Range{0, 1440});
    check(day->screenOffStart, kTimeOfDay);
    check(day->screenOffStop, kTimeOfDay);
    check(day->schoolHourStart, kTimeOfDay);
    check(day->schoolHourStop, kTimeOfDay);
  }
  if (request.contains("days")) week.days = sent->days;
  if (request.contains("holidays")) week.holidays = sent->holidays;
}

}  // namespace

json ParentApi::deviceView(LockedStore& store, Device d) {
  const std::int64_t now = core_.now();
  const Verdict verdict = currentVerdict(d.usage, d.rules(now), now);
  json policy = core_.policyData(store, d, true);
  policy.erase("serverTime");
  policy["daily_allowance"] = optionalValue(d.dailyAllowance);
  policy["break_after"] = optionalValue(d.breakAfter);
  return json{{"id", d.id},
              {"uuid", d.uuid},
              {"name", d.name},
              {"childId", d.childId},
              {"childName", d.childName},
              {"permissionStatus", d.permissionStatus},
              {"health", healthView(store, d)},
              {"proof", proofView(store, core_.refusalTally(), d)},
              {"protection", protectionView(store, d)},
              {"lastReport", optionalValue(d.lastReport)},
              {"policy", policy},
              {"usage", usageView(d)},
              {"usageDays", usageDaysView(store, d, now)},
              {"breaks", breaksView(store, d, now)},
              {"verdict", verdictData(verdict)},
              {"serverTime", now},
              {"week", weekJSON(d.week)},
              {"today", todayView(d, now)},
              {"weekUsage", weekUsageView(store, d, now)}};
}

Reply ParentApi::devices(const Call& call) {
  LockedStore store = core_.lockStore();
  // One snapshot for the rows and the history of every device, as a single device's view has.
  Transaction transaction(store->db());
  json list = json::array();
  for (const auto& device : store->devicesOf(call.accountId)) {
    list.push_back(deviceView(store, device));
  }
  transaction.commit();
  return success(list);
}

Reply ParentApi::device(const Call& call) {
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto device = ownDevice(store, call);
  if (!device) return failure(404, "unknown device");
  json view = deviceView(store, *device);
  transaction.commit();
  return success(view);
}

Reply ParentApi::deviceUsage(const Call& call) {
  LockedStore store = core_.lockStore();
  auto device = ownDevice(store, call);
  if (!device) return failure(404, "unknown device");
  const std::int64_t now = core_.now();
  // First the verdict: it brings the usage up to now (a new day, a break that is over).
  const Verdict verdict = currentVerdict(device->usage, device->rules(now), now);
  json usage = usageView(*device);
  usage["verdict"] = verdictData(verdict);
  usage["daily_allowance"] = optionalValue(device->dailyAllowance);
  usage["break_after"] = optionalValue(device->breakAfter);
  usage["mandatoryBreakDuration"] = device->mandatoryBreakDuration;
  usage["today"] = todayView(*device, now);
  usage["serverTime"] = now;
  return success(usage);
}

Reply ParentApi::removeDevice(const Call& call) {
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto device = ownDevice(store, call);
  if (!device) return failure(404, "unknown device");
  store->deleteDevice(device->id);
  transaction.commit();
  return success(json{{"deleted", call.id}});
}

Reply ParentApi::changePolicy(const Call& call) {
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  auto device = ownDevice(store, call);
  if (!device) return failure(404, "unknown device");
  for (const auto& item : call.request.items()) {
    if (!isKnownSetting(item.key())) throw BadRequest{"unknown setting"};
  }
  Device& d = *device;
  const bool monitorBefore = d.monitorActive;
  for (const PolicySetting& setting : kPolicySettings) applySetting(setting, call.request, d);
  if (d.monitorActive != monitorBefore) d.mainSwitchOnOff = core_.now();
  // The next usage-report answer tells the Mac that settings changed.
  if (!call.request.empty()) d.parameterModified = true;
  store->saveDevice(d);
  json view = deviceView(store, d);
  transaction.commit();
  return success(view);
}

Reply ParentApi::changeWeek(const Call& call) {
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  auto device = ownDevice(store, call);
  if (!device) return failure(404, "unknown device");
  Device& d = *device;
  applyWeek(call.request, d.week);
  // The next answer tells the Mac of the day's values and the week.
  d.parameterModified = true;
  store->saveDevice(d);
  store->putDeviceWeek(d.id, d.week, d.weekSentDay);
  json view = deviceView(store, d);
  transaction.commit();
  return success(view);
}

Reply ParentApi::giveBonus(const Call& call) {
  for (const auto& item : call.request.items()) {
    if (item.key() != "minutes") throw BadRequest{"unknown setting"};
  }
  const std::int64_t minutes = requiredInteger(call.request, "minutes");
  if (minutes < 1 || minutes > kMostBonusMinutes) throw BadRequest{"minutes is out of range"};
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  auto device = ownDevice(store, call);
  if (!device) return failure(404, "unknown device");
  Device& d = *device;
  // The next answer brings the Mac the day's allowance with the bonus, and its verdict counts it.
  store->giveBonus(d, core_.now(), minutes);
  json view = deviceView(store, d);
  transaction.commit();
  return success(view);
}

Reply ParentApi::extensions(const Call& call) {
  LockedStore store = core_.lockStore();
  const std::int64_t now = core_.now();
  json list = json::array();
  for (const auto& e : store->extensionsOf(call.accountId, now - kListWindow)) {
    list.push_back(json{{"id", e.id},
                        {"deviceId", e.deviceId},
                        {"created", e.created},
                        {"state", e.state},
                        {"open", now - e.created < core_.options().extensionWindow}});
  }
  return success(list);
}

Reply ParentApi::decideExtension(const Call& call) {
  const std::string state = decision(call.request);
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto extension = store->extensionById(call.id);
  const auto device = extension ? store->deviceById(extension->deviceId) : std::nullopt;
  if (!device || device->accountId != call.accountId) return failure(404, "unknown request");
  if (extension->state != "RQ") return failure(409, "already decided");
  store->setExtensionState(call.id, state);
  transaction.commit();
  return success(json{{"id", call.id}, {"state", state}});
}

Reply ParentApi::socialLogins(const Call& call) {
  LockedStore store = core_.lockStore();
  const std::int64_t now = core_.now();
  json list = json::array();
  for (const auto& s : store->socialLoginsOf(call.accountId, now - kListWindow)) {
    // The name of the Mac when it is one of the account's own, so the parent recognises it.
    const auto device = store->deviceByUUID(s.uuid);
    list.push_back(
        json{{"id", s.id},
             {"uuid", s.uuid},
             {"created", s.created},
             {"state", s.state},
             {"address", s.address},
             {"open", now - s.created < core_.options().socialLoginWindow},
             {"deviceName",
              device && device->accountId == call.accountId ? json(device->name) : json(nullptr)}});
  }
  return success(list);
}

Reply ParentApi::dismissSocialLoginsFrom(const Call& call) {
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto login = store->socialLoginById(call.id);
  if (!login || login->accountId != call.accountId) return failure(404, "unknown request");
  // Requests of older rows have no address: only the one request itself is refused then.
  std::int64_t refused = 0;
  if (login->address.empty()) {
    if (login->state == "RQ") {
      store->setSocialLoginState(login->id, "RE");
      refused = 1;
    }
  } else {
    refused = store->refuseSocialLoginsFrom(call.accountId, login->address);
  }
  transaction.commit();
  return success(json{{"address", login->address}, {"refused", refused}});
}

Reply ParentApi::decideSocialLogin(const Call& call) {
  const std::string state = decision(call.request);
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto login = store->socialLoginById(call.id);
  if (!login || login->accountId != call.accountId) return failure(404, "unknown request");
  if (login->state != "RQ") return failure(409, "already decided");
  const std::int64_t now = core_.now();
  if (now - login->created >= core_.options().socialLoginWindow) return failure(409, "expired");
  // The approval's window starts now, so the Mac has the whole of it to complete the login.
  store->putSocialLogin(call.accountId, login->uuid, now, state);
  transaction.commit();
  return success(json{{"id", call.id}, {"state", state}});
}

// ---------------------------------------------------------------- e-mail settings

namespace {

// Whether e-mail goes out at all, the account's settings per kind and the e-mails of the last
// week that were given up, with why.
json mailView(LockedStore& store, std::int64_t accountId, bool configured, std::int64_t now) {
  const MailSettings settings = mailSettingsOf(store->db(), accountId);
  json kinds = json::object();
  for (const MailKind& kind : mailKinds())
    kinds[std::string(kind.name)] = settings.wants(kind.name);
  json failed = json::array();
  for (const auto& entry : failedMailOf(store->db(), accountId, now - 7 * 86400)) {
    failed.push_back(json{{"id", entry.id},
                          {"kind", entry.kind},
                          {"created", entry.created},
                          {"reason", entry.reason}});
  }
  return json{{"configured", configured},
              {"language", settings.language},
              {"weeklyDay", settings.weeklyDay},
              {"kinds", kinds},
              {"failed", failed}};
}

}  // namespace

Reply ParentApi::mailSettings(const Call& call) {
  LockedStore store = core_.lockStore();
  return success(mailView(store, call.accountId, core_.options().mail.has_value(), core_.now()));
}

// "language" ("en", "de"), "weeklyDay" (0 Sunday to 6 Saturday) and "kinds" (kind: true or
// false), each optional; a change with one bad member stores nothing.
Reply ParentApi::changeMailSettings(const Call& call) {
  for (const auto& [member, value] : call.request.items()) {
    if (member != "language" && member != "weeklyDay" && member != "kinds") {
      throw BadRequest{"unknown member " + member};
    }
  }
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  MailSettings settings = mailSettingsOf(store->db(), call.accountId);
  if (call.request.contains("language")) {
    const std::string language = requiredText(call.request, "language");
    if (!isMailLanguage(language)) throw BadRequest{"language must be en or de"};
    settings.language = language;
  }
  if (call.request.contains("weeklyDay")) {
    const std::int64_t day = requiredInteger(call.request, "weeklyDay");
    if (day < 0 || day > 6) throw BadRequest{"weeklyDay is out of range"};
    settings.weeklyDay = day;
  }
  if (call.request.contains("kinds")) {
    const json& kinds = call.request.at("kinds");
    if (!kinds.is_object()) throw BadRequest{"kinds must be an object"};
    for (const auto& [kind, wanted] : kinds.items()) {
      if (mailKind(kind) == nullptr) throw BadRequest{"unknown kind " + kind};
      if (!wanted.is_boolean()) throw BadRequest{"kinds must be true or false"};
      std::erase(settings.kindsOff, kind);
      if (!wanted.get<bool>()) settings.kindsOff.push_back(kind);
    }
  }
  saveMailSettings(store->db(), call.accountId, settings);
  json view = mailView(store, call.accountId, core_.options().mail.has_value(), core_.now());
  transaction.commit();
  return success(view);
}

}  // namespace tg::service
