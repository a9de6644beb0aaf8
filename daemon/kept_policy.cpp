#include "daemon/kept_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/file_io.h"
#include "common/layout.h"
#include "common/unique_fd.h"
#include "daemon/server_clock.h"

namespace tg::daemon {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every member of the policy state under its own name, for writing and for reading back.
template <class State, class Visit>
void eachMember(State& p, Visit&& visit) {
  visit("dbID", p.dbID);
  visit("userID", p.userID);
  visit("childID", p.childID);
  visit("PCStatus", p.PCStatus);
  visit("deviceActive", p.deviceActive);
  visit("parameterModified", p.parameterModified);
  visit("mainSwitchGaming", p.mainSwitchGaming);
  visit("mainSwitchYoutube", p.mainSwitchYoutube);
  visit("mainSwitchSocialMedia", p.mainSwitchSocialMedia);
  visit("mainSwitchGamingNew", p.mainSwitchGamingNew);
  visit("mainSwitchYoutubeNew", p.mainSwitchYoutubeNew);
  visit("mainSwitchSocialMediaNew", p.mainSwitchSocialMediaNew);
  visit("screenOffStart", p.screenOffStart);
  visit("screenOffStop", p.screenOffStop);
  visit("mandatoryBreakDuration", p.mandatoryBreakDuration);
  visit("mainSwitchTimer", p.mainSwitchTimer);
  visit("mainSwitchOnOff", p.mainSwitchOnOff);
  visit("extensionRequest", p.extensionRequest);
  visit("extensionAutoAllowed", p.extensionAutoAllowed);
  visit("isSchoolDevice", p.isSchoolDevice);
  visit("schoolHourStart", p.schoolHourStart);
  visit("schoolHourStop", p.schoolHourStop);
  visit("mainSwitchAutoOnTime", p.mainSwitchAutoOnTime);
  visit("mainSwitchAutoOffTime", p.mainSwitchAutoOffTime);
  visit("dailyAllowance", p.dailyAllowance);
  visit("breakAfter", p.breakAfter);
  visit("latestVersion", p.latestVersion);
  visit("timezone", p.timezone);
  visit("pcStatusText", p.pcStatusText);
  visit("vstStatusText", p.vstStatusText);
  visit("allowed", p.allowed);
  visit("cumulativeAllowed", p.cumulativeAllowed);
  visit("mandatoryBreakAllowed", p.mandatoryBreakAllowed);
  visit("lastUsed", p.lastUsed);
  visit("screenTimeValidated", p.screenTimeValidated);
}

json optionalJSON(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// A member of the file, which must be there with the member's type; throws otherwise.
template <class T>
void readMember(const json& object, const char* name, T& member) {
  const json& value = object.at(name);
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) throw std::invalid_argument(name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) throw std::invalid_argument(name);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) throw std::invalid_argument(name);
  } else {
    if (!value.is_number_integer()) throw std::invalid_argument(name);
  }
  member = value.get<T>();
}

void readMember(const json& object, const char* name, std::optional<std::int64_t>& member) {
  const json& value = object.at(name);
  if (value.is_null()) {
    member.reset();
    return;
  }
  if (!value.is_number_integer()) throw std::invalid_argument(name);
  member = value.get<std::int64_t>();
}

// The folder holds root's trust decision, so it must be root's alone: created so when missing,
// and refused when it is a link, belongs to someone else or others may write it.
bool ownFolder(Wardend& w, const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    w.system.console.print("Cannot create " + folder.string() + ": " + std::strerror(errno));
    return false;
  }
  if (!isOwnersOnly(folder, ::geteuid(), OwnedItem::FileOrFolder)) {
    w.system.console.print(folder.string() + " is not the daemon's alone; the policy is not kept");
    return false;
  }
  std::error_code error;
  return fs::is_directory(fs::symlink_status(folder, error));
}

// The kept clock differs from the running one by less than this: no new write for the clock
// alone.
constexpr std::int64_t kClockDriftSeconds = 30;

// The use counters alone are written again at most this often (seconds of the Mac's clock): a
// restart loses no more counted use than this.
constexpr std::int64_t kCountersWriteSeconds = 60;

}  // namespace

json keptPolicyJSON(const KeptPolicy& kept) {
  json policy = json::object();
  eachMember(kept.policy, [&policy](const char* name, const auto& member) {
    using T = std::decay_t<decltype(member)>;
    if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
      policy[name] = optionalJSON(member);
    } else {
      policy[name] = member;
    }
  });
  policy["week"] = kept.policy.week ? weekJSON(*kept.policy.week) : json(nullptr);
  const UsageState& u = kept.usage;
  return json{{"policy", policy},
              {"serverTime", kept.serverTime},
              {"macTime", kept.macTime},
              {"usage",
               {{"day", u.day},
                {"dayUsedSeconds", u.dayUsedSeconds},
                {"lastUsed", optionalJSON(u.lastUsed)},
                {"stretchSeconds", u.stretchSeconds},
                {"breakStart", optionalJSON(u.breakStart)}}},
              {"offlineMoments", kept.offlineMoments}};
}

std::optional<KeptPolicy> keptPolicyFromJSON(const json& j) {
  try {
    KeptPolicy kept;
    const json& policy = j.at("policy");
    eachMember(kept.policy,
               [&policy](const char* name, auto& member) { readMember(policy, name, member); });
    // Files of earlier releases have no week.
    if (const auto week = policy.find("week"); week != policy.end() && !week->is_null()) {
      kept.policy.week = weekFromJSON(*week);
      if (!kept.policy.week) return std::nullopt;
    }
    readMember(j, "serverTime", kept.serverTime);
    readMember(j, "macTime", kept.macTime);
    const json& usage = j.at("usage");
    readMember(usage, "day", kept.usage.day);
    readMember(usage, "dayUsedSeconds", kept.usage.dayUsedSeconds);
    readMember(usage, "lastUsed", kept.usage.lastUsed);
    readMember(usage, "stretchSeconds", kept.usage.stretchSeconds);
    readMember(usage, "breakStart", kept.usage.breakStart);
    const json& moments = j.at("offlineMoments");
    if (!moments.is_array()) return std::nullopt;
    for (const json& moment : moments) {
      if (!moment.is_number_integer()) return std::nullopt;
      kept.offlineMoments.push_back(moment.get<std::int64_t>());
    }
    kept.serverTime = receivedServerTime(kept.serverTime);
    return kept;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void keepPolicy(Wardend& w) {
  System& s = w.system;
  KeptPolicy kept;
  kept.policy = w.policy;
  kept.serverTime = std::max(currentServerTime(w), w.serverClock.load());
  kept.macTime = wholeSeconds(s.clock.now());
  kept.usage = w.usage;
  kept.offlineMoments = w.offlineMoments;

  // The clock pair changes with every answer; the file is written again for it only when the
  // server clock has drifted from what the kept pair gives. The use counters change with every
  // report while the child is active; for them alone the file is written again at most every
  // kCountersWriteSeconds, each write being a flush to the disk.
  const std::int64_t clockOffset = kept.serverTime - kept.macTime;
  KeptPolicy settled = kept;
  settled.serverTime = settled.macTime = 0;
  settled.policy.lastUsed = 0;
  settled.usage.lastUsed.reset();
  settled.usage.dayUsedSeconds = 0;
  settled.usage.stretchSeconds = 0;
  std::string contents = keptPolicyJSON(settled).dump();
  const bool countersDue =
      kept.macTime - w.keptCountersAt >= kCountersWriteSeconds || kept.macTime < w.keptCountersAt;
  const json whole = keptPolicyJSON(kept);
  if (contents == w.keptContents &&
      std::llabs(clockOffset - w.keptClockOffset) < kClockDriftSeconds &&
      (!countersDue || whole["usage"] == w.keptUsage)) {
    return;
  }
  const fs::path file = s.layout.path(paths::kKeptPolicy);
  if (!ownFolder(w, file.parent_path())) return;
  // Root's alone, and flushed to the disk before it takes the name: the file is always the old
  // policy or the new one whole, also after a power cut, since it is what an offline start
  // enforces.
  ReplaceOptions options;
  options.mode = 0600;
  options.flush = true;
  options.makeRoom = w.makeRoom();
  if (const auto written = replaceFile(file, whole.dump(), options); !written) {
    s.console.print(written.error());
    return;
  }
  w.keptContents = std::move(contents);
  w.keptClockOffset = clockOffset;
  w.keptCountersAt = kept.macTime;
  w.keptUsage = whole["usage"];
}

std::optional<KeptPolicy> readKeptPolicy(Wardend& w) {
  const fs::path file = w.system.layout.path(paths::kKeptPolicy);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
  if (!isOwnersOnly(file.parent_path(), ::geteuid(), OwnedItem::FileOrFolder) ||
      !isOwnersOnly(file, ::geteuid(), OwnedItem::File)) {
    w.system.console.print(file.string() + " is not the daemon's alone; it is not used");
    return std::nullopt;
  }
  const Result<std::string> text = readWhole(file);
  if (!text) return std::nullopt;
  const json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return keptPolicyFromJSON(j);
}

void adoptKeptPolicy(Wardend& w, const KeptPolicy& kept) {
  System& s = w.system;
  w.policy = kept.policy;
  // The switches the service last sent are the ones to enforce.
  PolicyState& p = w.policy;
  p.mainSwitchGaming = p.mainSwitchGamingNew;
  p.mainSwitchYoutube = p.mainSwitchYoutubeNew;
  p.mainSwitchSocialMedia = p.mainSwitchSocialMediaNew;
  w.usage = kept.usage;
  w.offlineMoments = kept.offlineMoments;
  // The server clock goes on from its kept value by the Mac's own clock. The child cannot set
  // the Mac's clock without an administrator, so it cannot wind the schedules back or forward;
  // a clock that runs behind the kept moment leaves the server clock where it was kept.
  const std::int64_t elapsed =
      std::max<std::int64_t>(0, wholeSeconds(s.clock.now()) - kept.macTime);
  const std::int64_t carried =
      receivedServerTime(kept.serverTime + std::min(elapsed, kLatestServerTime));
  w.serverClock = std::max(carried, currentServerTime(w));
  w.loop.offline = true;
}

}  // namespace tg::daemon
