// Wardend on a simulated Mac in a PID namespace of its own, against tgservice: the parent
// switches monitoring off with a five-minute timer; the child is told that monitoring is off, is
// warned before the end and asks for more time. When the parent allows it, free time goes on for
// five minutes more; when the parent refuses, it ends once the wait for the decision is over;
// either way monitoring is back on.
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tg::sim::testing::eventually;
using tg::sim::testing::SimulatedMac;
using tg::system_test::kSupport;

constexpr double kScale = 0.05;
constexpr const char* kTimeScale = "0.05";

// Whether Pleabox showed exactly this message.
bool shownExactly(const SimulatedMac& mac, const std::string& message) {
  return mac.countEvents("Pleabox", {"shown", message}) > 0;
}

class FreeTimeTest : public tg::system_test::SystemTest {
 protected:
  // Wardend running with the child active and asking for more time when offered; then the parent
  // switches monitoring off with a five-minute timer, the child is told, is warned before the end
  // (the moment it was seen is `warnedAt_`) and asks. The open request's id is `requestId_`.
  void untilTheChildAsks() {
    ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
    SimulatedMac& mac = *mac_;
    mac.macsim("sound on");  // the child is active: every pass reports usage
    ASSERT_NO_FATAL_FAILURE(placeDaemonFiles());
    mac.macsim("pleabox ask 3");  // the child asks for more time when offered
    ASSERT_NO_FATAL_FAILURE(registerThisMac());
    ASSERT_NO_FATAL_FAILURE(bootDaemon());
    ASSERT_TRUE(eventually([&] { return logged("about to taskkill"); }, 30)) << daemonLog();

    // Free time with a five-minute timer.
    const json off = setPolicy({{"monitor_active", false}, {"mainswitch_timer", 5}});
    ASSERT_EQ(off.value("status", ""), "success") << off.dump();
    ASSERT_TRUE(eventually([&] { return shownExactly(mac, "monitoroff"); }, 30)) << daemonLog();
    // The drop folder is open to the child; the install folder around it stays root's alone.
    EXPECT_EQ(fs::status(mac.path(std::string(kSupport) + "/Messages")).permissions(),
              fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(fs::status(mac.path(kSupport)).permissions() & fs::perms::others_write,
              fs::perms::none);

    // Warned in the last 90 seconds; the child asks.
    ASSERT_TRUE(eventually([&] { return shownExactly(mac, "gameover\n" + std::to_string(dbID_)); },
                           (300 + 60) * kScale + 10))
        << daemonLog();
    warnedAt_ = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        logged("shutoff timer limit has been reached, stoptime is: " +
               std::to_string(off["data"]["policy"]["mainSwitchOnOff"].get<std::int64_t>() + 300)))
        << daemonLog();
    ASSERT_TRUE(eventually(
        [&] {
          const json list = connection_->get("/api/extensions", token_);
          if (list.value("status", "") != "success") return false;
          for (const auto& e : list["data"]) {
            if (e["state"] == "RQ" && e["open"] == true) requestId_ = e["id"];
          }
          return requestId_ != 0;
        },
        70 * kScale + 5))
        << daemonLog();
  }

  // The parent's decision on the child's request: "AL" or "RE".
  void decide(const std::string& decision) {
    const json decided = connection_->post("/api/extensions/" + std::to_string(requestId_),
                                           {{"decision", decision}}, token_);
    ASSERT_EQ(decided.value("status", ""), "success") << decided.dump();
  }

  std::chrono::steady_clock::time_point warnedAt_;
  std::int64_t requestId_ = 0;
};

TEST_F(FreeTimeTest, TimerWarningRequestParentAllowsThenMonitoringIsBackOn) {
  ASSERT_NO_FATAL_FAILURE(untilTheChildAsks());
  SimulatedMac& mac = *mac_;

  // The parent allows.
  ASSERT_NO_FATAL_FAILURE(decide("AL"));
  const auto allowedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return logged("gaming allowed"); }, 20 * kScale + 5)) << daemonLog();
  EXPECT_TRUE(logged("file found"));
  EXPECT_TRUE(eventually([&] { return shownExactly(mac, "allowed"); }, 30));

  // Five minutes more, then monitoring is back on.
  ASSERT_TRUE(eventually([&] { return logged("changing toggle monitor on server"); },
                         (300 + 120) * kScale + 10))
      << daemonLog();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - allowedAt).count();
  EXPECT_GE(waited, 300 * kScale * 0.9) << "the extension lasts 300 seconds";
  EXPECT_EQ(deviceView()["data"]["policy"]["monitor_active"], true) << deviceView().dump();
  const std::size_t backOn = loggedAt("changing toggle monitor on server");
  ASSERT_TRUE(eventually([&] { return loggedAt("about to taskkill", backOn) != std::string::npos; },
                         30 * kScale + 5))
      << "enforcement passes again";
  EXPECT_EQ(daemonLog().find("Pleabox is Running"), std::string::npos) << "Pleabox ended by itself";
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

TEST_F(FreeTimeTest, TimerWarningRequestParentRefusesThenMonitoringIsBackOnWithNoTimeAdded) {
  ASSERT_NO_FATAL_FAILURE(untilTheChildAsks());
  SimulatedMac& mac = *mac_;

  // The parent refuses: the child is told, and free time ends when the wait for the decision
  // is over (80 seconds after the warning and 8 more), not 300 seconds later.
  ASSERT_NO_FATAL_FAILURE(decide("RE"));
  ASSERT_TRUE(eventually([&] { return logged("Gaming Denied"); }, 20 * kScale + 5)) << daemonLog();
  EXPECT_TRUE(logged("file found"));
  EXPECT_TRUE(eventually([&] { return shownExactly(mac, "denied"); }, 30));
  ASSERT_TRUE(eventually([&] { return logged("changing toggle monitor on server"); },
                         (80 + 8 + 60) * kScale + 10))
      << daemonLog();
  const double freeTimeAfterWarning =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - warnedAt_).count();
  EXPECT_LT(freeTimeAfterWarning, (80 + 8 + 150) * kScale) << "no extension after a refusal";
  EXPECT_FALSE(logged("gaming allowed"));
  EXPECT_FALSE(shownExactly(mac, "allowed"));
  EXPECT_EQ(deviceView()["data"]["policy"]["monitor_active"], true) << deviceView().dump();
  const json list = connection_->get("/api/extensions", token_);
  ASSERT_EQ(list.value("status", ""), "success") << list.dump();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["state"], "RE");
  const std::size_t backOn = loggedAt("changing toggle monitor on server");
  EXPECT_TRUE(eventually([&] { return loggedAt("about to taskkill", backOn) != std::string::npos; },
                         30 * kScale + 5))
      << "enforcement passes again";
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
