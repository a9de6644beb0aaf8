// A device in free time on the virtual clock: the service answers usage reports, requests for
// more time and monitor switches as the test steers it, and the server clock moves on with
// every sleep.
#pragma once

#include <deque>
#include <string>

#include "common/layout.h"
#include "common/platform/scripts.h"
#include "daemon_test_support.h"
#include "installation_support.h"

namespace tg::daemon::testing {

inline constexpr const char* kExtensionURL = "/wp-content/plugins/tgdb/extensionRequest.php";
inline constexpr std::int64_t kSwitchTime = 1765800000;  // Monday 15 December 2025, 12:00 UTC

inline json extensionAnswer(const std::string& value) {
  return {{"status", "success"}, {"data", {{"extension_request", value}}}};
}

struct FreeTimeDevice {
  Harness h;
  bool monitorOn = false;  // what the next usage reports say
  // Answers to requests for more time in turn; the last one repeats.
  std::deque<json> extensionAnswers{extensionAnswer("RE")};
  std::vector<std::int64_t> extensionRequestTimes;  // server time of each request
  std::int64_t start = kSwitchTime;
  // Usage reports fail in transport (the policy requests are answered).
  bool reportsFail = false;
  // The child asks for more time in the next end-of-free-time dialog.
  bool childWillAsk = false;

  explicit FreeTimeDevice(std::int64_t now = kSwitchTime) : start(now) {
    reportingDevice(h);
    installComponents(h.ts.sandbox);
    h.ts.sandbox.makeFolder(tg::paths::kMessagesFolder);
    h.ts.commands.answer(kAudioCommand, kAudioOff);
    h.ts.commands.answerScript(tg::scripts::isPleaboxRunning(),
                               tg::testing::FakeCommands::ok("Not running"));
    h.w.deviceUUID = "ABCD-1234";
    tg::daemon::PolicyState& p = h.w.policy;
    p.PCStatus = false;
    p.timezone = "Etc/UTC";
    p.mainSwitchOnOff = kSwitchTime;
    p.mainSwitchTimer = -86'400;
    p.mainSwitchAutoOffTime = -1440;
    h.ts.defaults.put("serverUnixTime", now);
    h.ts.clock.setNow(static_cast<double>(now));
    h.ts.clock.onSleep([this](double) {
      h.ts.defaults.put("serverUnixTime",
                        start + static_cast<std::int64_t>(h.ts.clock.totalSlept()));
      // Pleabox shows the dialog and the child answers in it.
      if (childWillAsk && messageFile().rfind("gameover", 0) == 0) {
        h.ts.sandbox.write(tg::paths::kYes, "");
        childWillAsk = false;
      }
    });
    h.ts.http.setHandler([this](const tg::testing::FakeHttp::Request& request)
                             -> std::optional<tg::Result<std::string>> {
      const std::int64_t now = serverNow();
      if (request.url.find(kPolicyURL) != std::string::npos) {
        if (reportsFail && request.body.find("\"dbID\"") != std::string::npos) {
          return tg::Result<std::string>(tg::Failure{"The network connection was lost."});
        }
        json data = policyData();
        data["monitor_active"] = monitorOn;
        data["parameter_modified"] = false;
        data["mainSwitchOnOff"] = h.w.policy.mainSwitchOnOff;
        data["serverTime"] = now;
        return tg::Result<std::string>(policyAnswer(data).dump());
      }
      if (request.url.find(kExtensionURL) != std::string::npos) {
        extensionRequestTimes.push_back(now);
        json answer = extensionAnswers.front();
        if (extensionAnswers.size() > 1) extensionAnswers.pop_front();
        return tg::Result<std::string>(answer.dump());
      }
      if (request.url.find(kToggleURL) != std::string::npos) {
        return tg::Result<std::string>(R"({"status":"success"})");
      }
      return std::nullopt;
    });
  }
  FreeTimeDevice(const FreeTimeDevice&) = delete;
  FreeTimeDevice& operator=(const FreeTimeDevice&) = delete;

  std::int64_t serverNow() { return h.ts.defaults.integer("serverUnixTime").value_or(0); }
  std::vector<tg::testing::FakeHttp::Request> toggles() const {
    return h.ts.http.requestsTo(kToggleURL);
  }
  std::vector<tg::testing::FakeHttp::Request> extensionRequests() const {
    return h.ts.http.requestsTo(kExtensionURL);
  }
  std::string messageFile() const { return h.ts.sandbox.read(tg::paths::kForDialog).value_or(""); }
  // The child will ask for more time in Pleabox's dialog.
  void childAsks() { childWillAsk = true; }
  int pleaboxStarts() const {
    return static_cast<int>(std::count(h.tasks.begin(), h.tasks.end(), "openPleabox"));
  }
  int pleaboxKills() const { return h.ts.commands.count("sudo killall -9 Pleabox"); }
};

}  // namespace tg::daemon::testing
