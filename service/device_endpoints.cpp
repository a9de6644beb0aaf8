#include "service/device_endpoints.h"

#include "common/request_signature.h"
#include "common/time_zone.h"
#include "service/replies.h"
#include "service/request_fields.h"

namespace tg::service {

using json = nlohmann::json;

namespace {

// Days of usage kept for the parent page's chart, and how long its timeline's breaks are kept.
constexpr std::int64_t kUsageDaysKept = 31;
// A week and a day: the weekly e-mail counts the breaks of its week.
constexpr std::int64_t kBreaksKeptSeconds = 8 * 86400;

// A changed permission status is recorded with its time, so the parent page can say which
// components were missing and when they were back.
void recordPermissionStatus(LockedStore& store, Device& device, std::int64_t status,
                            std::int64_t now) {
  if (status == device.permissionStatus) return;
  device.permissionStatus = status;
  store->insertHealthChange(device.id, HealthChange{status, now});
}

// How far the Mac's view of the service clock may be from the service's own.
constexpr std::int64_t kClockSlack = 60;

// True while the device's automatic free time of today has begun and is not over, and nothing
// has switched monitoring since it began: the one time a Mac switches monitoring off. The Mac's
// endpoints carry no token, and the ids they take are known to the child on the Mac, so any
// other "monitor off" from that side is refused.
bool automaticFreeTimeBegun(const Device& d, std::int64_t now) {
  if (!d.mainSwitchAutoOnTime) return false;
  const std::int64_t dayStart = tg::startOfDay(now + kClockSlack, d.timezone);
  const std::int64_t autoOn = dayStart + *d.mainSwitchAutoOnTime * 60;
  if (now + kClockSlack < autoOn || d.mainSwitchOnOff >= autoOn) return false;
  if (d.mainswitchTimer) return now - kClockSlack < autoOn + *d.mainswitchTimer * 60;
  if (d.mainSwitchAutoOffTime) return now - kClockSlack < dayStart + *d.mainSwitchAutoOffTime * 60;
  return true;
}

// Why the request does not prove to come from the key's device ("unsigned", "forged", "stale"),
// or empty when its signature holds and its time is within the window. The signature is checked
// before the time, so a request nobody signed is never called merely stale.
std::string proofFailure(const std::string& publicKey, const MacRequest& mac, std::int64_t now) {
  if (mac.proof.time.empty() && mac.proof.signature.empty()) return "unsigned";
  const auto time = proofTime(mac.proof.time);
  if (!time || !tg::verifyRequestSignature(publicKey, mac.proof.signature, "POST", mac.path, *time,
                                           mac.body)) {
    return "forged";
  }
  if (*time < now - kProofWindow || *time > now + kProofWindow) return "stale";
  return "";
}

// One spelling of a signature's hex digits, so that a replay in upper case is seen as one.
std::string signatureKey(std::string_view signature) {
  std::string key(signature);
  for (char& c : key) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The kind of refusal a session check records.
std::string_view sessionFailure(MacSessions::Check check) {
  switch (check) {
    case MacSessions::Check::Forged:
      return "forged";
    case MacSessions::Check::Stale:
      return "stale";
    case MacSessions::Check::Replayed:
      return "replayed";
    case MacSessions::Check::Unknown:
    case MacSessions::Check::Proven:
      break;
  }
  return "";
}

// The family's week in a policy answer: the values of the Mac's current local day in the keys
// it reads every day, and the whole week, each weekday's values resolved, so that the Mac takes
// the next day's values from it while it cannot reach the service. When the Mac's day has turned
// since it last received its values, the answer says the settings changed, so that the Mac
// stores the new day's. A device without week settings gets the answer it always got.
void putDayOfWeek(LockedStore& store, json& data, Device& d, std::int64_t now) {
  if (!hasWeekSettings(d.week)) return;
  const DayRules today = d.dayRules(now);
  const auto put = [&data](const char* key, const std::optional<std::int64_t>& value) {
    if (value) {
      data[key] = *value;
    } else {
      data.erase(key);
    }
  };
  put("daily_allowance", today.values.dailyAllowance);
  put("screen_off_start", today.values.screenOffStart);
  put("screen_off_stop", today.values.screenOffStop);
  put("school_hour_start", today.values.schoolHourStart);
  put("school_hour_stop", today.values.schoolHourStop);
  // Without school hours of its own a school device counts every weekday as school all day:
  // a holiday is told as a day that is no school day.
  if (today.schoolHoliday) data["is_school_device"] = false;
  Week resolved = d.week;
  for (auto& day : resolved.days) day = day.value_or(d.everyDay());
  resolved.schoolDevice = d.isSchoolDevice;
  data["week"] = weekJSON(resolved);
  if (d.weekSentDay != today.day) {
    data["parameter_modified"] = true;
    d.weekSentDay = today.day;
    store->putDeviceWeek(d.id, d.week, d.weekSentDay);
  }
}

}  // namespace

bool DeviceEndpoints::forgetExpiredProofs(LockedStore& store, std::int64_t now) {
  // Kept signatures only matter while their time is accepted; a replay of an expired one is
  // refused as stale. So the table is swept once a minute, not at every request.
  constexpr std::int64_t kSweepInterval = 60;
  std::int64_t due = nextSignatureSweep_.load();
  if (now < due || !nextSignatureSweep_.compare_exchange_strong(due, now + kSweepInterval)) {
    return false;
  }
  store->forgetSignaturesBefore(now);
  sessions_.forgetExpired(now);
  return true;
}

void DeviceEndpoints::writeRefusals(LockedStore& store, const MacRequest& mac,
                                    const std::vector<std::int64_t>& devices, bool all) {
  const auto take = [&] {
    RefusalTally& tally = core_.refusalTally();
    if (all) return tally.takeAllDue(core_.now());
    std::vector<RefusalCount> due;
    for (const std::int64_t id : devices) {
      for (RefusalCount& count : tally.takeDue(id, core_.now())) due.push_back(std::move(count));
    }
    return due;
  };
  std::vector<RefusalCount> local;
  const std::vector<RefusalCount>* counts = &local;
  if (mac.outcome != nullptr) {
    if (!mac.outcome->refusalCounts) mac.outcome->refusalCounts = take();
    counts = &*mac.outcome->refusalCounts;
  } else {
    local = take();
  }
  for (const RefusalCount& count : *counts) store->addRefusals(count);
  // Someone speaks for the Mac: the parent hears of it with the counts' first write, at most
  // once per few hours (the kind's limit).
  if (const auto& mail = core_.options().mail) {
    for (const RefusalCount& count : *counts) {
      if (const auto device = store->deviceById(count.deviceId)) {
        queueDeviceAlert(*store, &*mail, "refused", *device, count.since, core_.now());
      }
    }
  }
}

std::optional<Reply> DeviceEndpoints::refuseUnproven(LockedStore& store, Transaction& transaction,
                                                     const std::vector<const Device*>& devices,
                                                     const MacRequest& mac, Shape shape) {
  // Signed times are unscaled (see ServiceClock); the refusal is recorded on the service clock.
  const std::int64_t now = core_.unscaledNow();
  const std::string& session = mac.proof.session;
  const bool inSession = !session.empty() && session != kSessionRequest;
  if (inSession && mac.outcome != nullptr && mac.outcome->sessionDevice) {
    for (const Device* device : devices) {
      if (device->id == *mac.outcome->sessionDevice) {
        writeRefusals(store, mac, {device->id}, false);
        return std::nullopt;
      }
    }
  }
  std::vector<std::int64_t> keyed;
  std::string failure;
  bool swept = false;
  // A proven request writes the counts due of its own device, or in a sweep those of all.
  const auto proven = [&](std::int64_t deviceId) {
    if (mac.outcome != nullptr) mac.outcome->proven = true;
    writeRefusals(store, mac, {deviceId}, swept);
  };
  for (const Device* device : devices) {
    if (!device->publicKey) continue;
    if (keyed.empty()) swept = forgetExpiredProofs(store, now);
    keyed.push_back(device->id);
    if (inSession) {
      // A request within a session: a keyed hash to check, nothing to store.
      const MacSessions::Check checked =
          sessions_.check(device->id, *device->publicKey, session, mac.proof.sessionProof, mac.path,
                          mac.proof.time, mac.body, now, kProofWindow);
      if (checked == MacSessions::Check::Proven) {
        if (mac.outcome != nullptr) mac.outcome->sessionDevice = device->id;
        proven(device->id);
        return std::nullopt;
      }
      if (failure.empty()) failure = sessionFailure(checked);
      continue;
    }
    const std::string why = proofFailure(*device->publicKey, mac, now);
    if (why.empty()) {
      // A signature counts once: the same request sent again is a replay.
      if (!store->rememberSignature(device->id, signatureKey(mac.proof.signature),
                                    now + 2 * kProofWindow)) {
        failure = "replayed";
        break;
      }
      if (session == kSessionRequest && mac.outcome != nullptr) {
        mac.outcome->sessionOffer = sessions_.open(device->id, *device->publicKey, now);
      }
      proven(device->id);
      return std::nullopt;
    }
    if (failure.empty()) failure = why;
  }
  if (keyed.empty()) {
    if (mac.provenOnly) return serverBusy(shape);
    return std::nullopt;
  }
  if (failure.empty()) {
    // None of the devices holds that session here: this instance restarted, or another one
    // opened it. Nothing is recorded; the Mac sends the request again, signed.
    Reply refusal = tg::service::failure(401, "request not signed by this Mac", 401, shape);
    refusal.headers.emplace_back(kSessionHeader, kSessionUnknown);
    return refusal;
  }
  // Refused as busy, the request is one of a flood beyond what the service takes from its
  // address: recording each would let the flood write to the store.
  if (mac.provenOnly) return serverBusy(shape);
  // Counted in memory, written with a count at most every few seconds per device: a flood of
  // refused requests costs no write each. The address's count lets it be refused before the
  // store once it sends many.
  if (mac.outcome == nullptr || !mac.outcome->refusalCounted) {
    for (const std::int64_t id : keyed) core_.refusalTally().add(id, failure, core_.now());
    core_.addressRefusals().refused(mac.client, now);
    if (mac.outcome != nullptr) mac.outcome->refusalCounted = true;
  }
  writeRefusals(store, mac, keyed, swept);
  transaction.commit();
  return tg::service::failure(401, "request not signed by this Mac", 401, shape);
}

Reply DeviceEndpoints::pcMonitorInfo(const json& request, const MacRequest& mac) {
  return has(request, "dbID") ? usageReport(request, mac) : policyRequest(request, mac);
}

// The policy request, by the Mac's hardware UUID.
Reply DeviceEndpoints::policyRequest(const json& request, const MacRequest& mac) {
  const auto permissionStatus = optionalInteger(request, "permissionStatus");
  const std::string uuid = requiredText(request, "uuid");
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  auto found = store->deviceForPolicyByUUID(uuid);
  if (!found) return failure(404, "not registered", 404, Shape::Policy);
  Device* device = &found->device;
  if (auto refusal = refuseUnproven(store, transaction, {device}, mac, Shape::Policy)) {
    return *refusal;
  }
  if (permissionStatus && *permissionStatus != device->permissionStatus) {
    recordPermissionStatus(store, *device, *permissionStatus, core_.now());
    store->saveDevice(*device);
  }
  json data = core_.policyData(*device, found->extras);
  putDayOfWeek(store, data, *device, core_.now());
  json answer{{"PCMonitorInfo", listedSuccess(data)}};
  transaction.commit();
  return jsonReply(200, answer, "success");
}

Reply DeviceEndpoints::usageReport(const json& request, const MacRequest& mac) {
  const auto permissionStatus = optionalInteger(request, "permissionStatus");
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::int64_t dbID = requiredInteger(request, "dbID");
  const auto lastUsed = optionalInteger(request, "lastUsed");
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  auto found = store->deviceForPolicyById(dbID);
  if (!found || found->device.accountId != userId) {
    return failure(404, "not registered", 404, Shape::Policy);
  }
  Device* device = &found->device;
  if (auto refusal = refuseUnproven(store, transaction, {device}, mac, Shape::Policy)) {
    return *refusal;
  }
  const std::int64_t now = core_.now();
  const UsageState before = device->usage;
  const Verdict verdict = applyUsageReport(device->usage, device->rules(now), lastUsed, now);
  if (device->usage.day != before.day) {
    store->forgetUsageDaysBefore(device->id,
                                 localDay(now - kUsageDaysKept * 86400, device->timezone));
  }
  if (device->usage.day != before.day || device->usage.dayUsedSeconds != before.dayUsedSeconds) {
    store->putUsageDay(device->id, UsageDay{device->usage.day, device->usage.dayUsedSeconds});
  }
  if (device->usage.breakStart && device->usage.breakStart != before.breakStart) {
    store->insertBreak(device->id,
                       UsageBreak{*device->usage.breakStart, device->mandatoryBreakDuration},
                       now - kBreaksKeptSeconds);
  }
  if (permissionStatus) recordPermissionStatus(store, *device, *permissionStatus, now);
  device->lastReport = now;
  json data = core_.policyData(*device, found->extras);
  putDayOfWeek(store, data, *device, now);
  // The answer carries the change; from now on it counts as delivered.
  device->parameterModified = false;
  store->saveDevice(*device);
  // The day's use goes along, so that the Mac counts on from it while it cannot reach the service.
  json verdictWithUsage = verdictData(verdict);
  verdictWithUsage["usedSeconds"] = device->usage.dayUsedSeconds;
  verdictWithUsage["stretchSeconds"] = device->usage.stretchSeconds;
  json answer{{"PCMonitorInfo", listedSuccess(data)},
              {"validateScreenTime", listedSuccess(verdictWithUsage)}};
  transaction.commit();
  return jsonReply(200, answer, "success");
}

Reply DeviceEndpoints::toggleMonitor(const json& request, const MacRequest& mac) {
  if (has(request, "timezone")) return timeZoneReport(request, mac);
  const std::int64_t userId = requiredInteger(request, "userId");
  const bool monitorActive = requiredFlag(request, "monitorActive");
  const auto switchedAt = optionalInteger(request, "mainSwitchOnOff");
  const auto childId = optionalInteger(request, "childId");
  const auto uuid = optionalText(request, "uuid");
  if (!uuid && !childId) throw BadRequest{"uuid or childId is missing"};

  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const std::int64_t now = core_.now();
  std::vector<Device> devices;
  if (uuid) {
    auto device = store->deviceByUUID(*uuid);
    if (device && device->accountId == userId) devices.push_back(std::move(*device));
  } else {
    for (auto& device : store->devicesOf(userId)) {
      if (device.childId == *childId) devices.push_back(std::move(device));
    }
  }
  if (devices.empty()) return failure(404, "not registered");
  // Monitoring of a child's devices is switched by one of them: when any has a bound key, the
  // request must be signed by one of those.
  std::vector<const Device*> targets;
  for (const Device& device : devices) targets.push_back(&device);
  if (auto refusal = refuseUnproven(store, transaction, targets, mac, Shape::Plain)) {
    return *refusal;
  }
  bool refused = false;
  for (auto& device : devices) {
    if (device.monitorActive == monitorActive) continue;
    if (!monitorActive && !automaticFreeTimeBegun(device, now)) {
      refused = true;
      continue;
    }
    device.monitorActive = monitorActive;
    // The switch time the Mac names (the start of its automatic free time) is kept when it lies
    // in the past; anything else is the moment of this request.
    device.mainSwitchOnOff =
        (switchedAt && *switchedAt >= 0 && *switchedAt <= now) ? *switchedAt : now;
    store->saveDevice(device);
  }
  transaction.commit();
  if (refused) return failure(403, "not allowed");
  return success(json{{"monitor_active", monitorActive}});
}

// The time-zone report at start-up.
Reply DeviceEndpoints::timeZoneReport(const json& request, const MacRequest& mac) {
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::int64_t dbID = requiredInteger(request, "dbID");
  const std::string zone = requiredText(request, "timezone", kZoneLength);
  if (!tg::isKnownTimeZone(zone)) return failure(400, "unknown time zone");
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  auto device = store->deviceById(dbID);
  if (!device || device->accountId != userId) return failure(404, "not registered");
  if (auto refusal = refuseUnproven(store, transaction, {&*device}, mac, Shape::Plain)) {
    return *refusal;
  }
  device->timezone = zone;
  store->saveDevice(*device);
  transaction.commit();
  return success(json{{"timezone", zone}});
}

Reply DeviceEndpoints::macProtection(const json& request, const MacRequest& mac) {
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::int64_t dbID = requiredInteger(request, "dbID");
  const auto item = [&](const char* key) {
    std::string value = requiredText(request, key);
    if (value != "protected" && value != "open" && value != "unknown") {
      throw BadRequest{std::string(key) + " is not protected, open or unknown"};
    }
    return value;
  };
  MacProtection protection{dbID,
                           item("firefoxPolicy"),
                           item("browserProfile"),
                           item("standardAccount"),
                           item("accessibility"),
                           0};
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto device = store->deviceById(dbID);
  if (!device || device->accountId != userId) return failure(404, "not registered");
  // What the parent is told about the Mac's protection comes from the Mac alone: only a request
  // its device key proves is taken, never one of a Mac without a bound key.
  if (auto refusal = refuseUnproven(store, transaction, {&*device}, mac, Shape::Plain)) {
    return *refusal;
  }
  // A Mac without a bound key cannot prove what it says: its report is answered and dropped
  // ("kept": false), so the parent sees only what a Mac proved and such a Mac does not send it
  // again until its state changes.
  if (!device->publicKey) return success(json{{"kept", false}});
  protection.reportedAt = core_.now();
  store->saveMacProtection(protection);
  transaction.commit();
  return success(json::object());
}

Reply DeviceEndpoints::extensionRequest(const json& request, const MacRequest& mac) {
  const std::int64_t dbID = requiredInteger(request, "dbID");
  const std::string type = requiredText(request, "type");
  if (type != "extension") return failure(400, "unknown type", std::nullopt, Shape::Extension);
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto device = store->deviceById(dbID);
  if (!device) return failure(404, "not registered", 404, Shape::Extension);
  if (auto refusal = refuseUnproven(store, transaction, {&*device}, mac, Shape::Extension)) {
    return *refusal;
  }
  std::string state = core_.extensionState(store, device->id);
  if (state.empty()) {
    // No request is open: this one opens a new request for the parent to decide.
    const std::int64_t now = core_.now();
    const std::int64_t id = store->insertExtension(device->id, now);
    state = "RQ";
    // The parent hears of it by e-mail, queued with the request itself.
    const auto& mail = core_.options().mail;
    queueRequestMail(*store, mail ? &*mail : nullptr, *device, id, now,
                     now + core_.options().extensionWindow);
  }
  transaction.commit();
  return success(json{{"extension_request", state}});
}

Reply DeviceEndpoints::deviceInfo(const json& request) {
  const std::string uuid = requiredText(request, "uuid");
  LockedStore store = core_.lockStore();
  const auto device = store->deviceByUUID(uuid);
  if (!device) return failure(404, "not registered");
  return success(json{{"status", "registered"}, {"userId", device->accountId}});
}

Reply DeviceEndpoints::updateDeviceInfo(const json& request, const ProofHeaders& headers) {
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::string uuid = requiredText(request, "uuid");
  const std::string token = requiredText(request, "accessToken");
  const std::string childName = requiredName(request, "childName");
  const std::string deviceName = requiredName(request, "deviceName");
  std::string zone = optionalText(request, "timezone", kZoneLength).value_or("");
  // An unknown zone is not kept; the Mac then reports its own zone at start-up.
  if (!tg::isKnownTimeZone(zone)) zone.clear();
  if (uuid.empty()) throw BadRequest{"uuid is empty"};
  // The device key the setup application read on the Mac; a registration without one keeps the
  // key bound before.
  std::string deviceKey = headers.deviceKey;
  for (char& c : deviceKey) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!deviceKey.empty() && !tg::isPublicKeyHex(deviceKey)) {
    throw BadRequest{"the device key is not 64 hex digits"};
  }

  // Setup applications of many families register at once: a serializable transaction's
  // lookups (the UUID, the account's devices and children) would make them conflict with each
  // other. The rows this registration depends on are locked instead: the account's, so that one
  // account's registrations (its device count, its children) run one after another, and the
  // device's; the UUID stays unique by its constraint.
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db(), Isolation::RowLocks);
  if (core_.accountOfToken(store, token, TokenScope::Setup) != userId) {
    return failure(401, "authentication_failed");
  }
  store->lockAccount(userId);
  auto device = store->lockDeviceByUUID(uuid);
  if (device && device->accountId != userId) return failure(403, "not allowed");
  if (!device && store->deviceCount(userId) >= core_.options().maxDevices) {
    return failure(403, "child max reached");
  }
  const std::int64_t childId = store->childFor(userId, childName);
  std::int64_t id = 0;
  if (device) {
    device->childId = childId;
    device->name = deviceName;
    if (!zone.empty()) device->timezone = zone;
    store->saveDevice(*device);
    id = device->id;
  } else {
    Device fresh;
    fresh.uuid = uuid;
    fresh.accountId = userId;
    fresh.childId = childId;
    fresh.name = deviceName;
    fresh.timezone = zone;
    // Another family's setup may have registered the UUID meanwhile: it is theirs.
    const auto inserted = store->insertNewDevice(fresh);
    if (!inserted) return failure(403, "not allowed");
    id = *inserted;
  }
  if (!deviceKey.empty()) store->bindDeviceKey(id, deviceKey, core_.now());
  transaction.commit();
  return success(json{{"dbID", id}, {"childId", childId}});
}

Reply DeviceEndpoints::deleteDevice(const json& request) {
  const std::string uuid = requiredText(request, "uuid");
  const std::int64_t userId = requiredInteger(request, "userId");
  const std::string token = requiredText(request, "accessToken");
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  if (core_.accountOfToken(store, token, TokenScope::Setup) != userId) {
    return failure(401, "authentication_failed");
  }
  const auto device = store->deviceByUUID(uuid);
  if (!device) return failure(404, "not registered");
  if (device->accountId != userId) return failure(403, "not allowed");
  store->deleteDevice(device->id);
  transaction.commit();
  return success(json{{"deleted", device->id}});
}

}  // namespace tg::service
