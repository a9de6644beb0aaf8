// Wardend on a simulated Mac in a PID namespace of its own, against tgservice, while the child
// keeps using the Mac: a mandatory break sleeps the display until it ends and the child is told
// ("breaktime"); a used-up daily allowance tells the child ("screentime") and puts the Mac to
// sleep until the parent gives more time; bedtime is announced 90 seconds ahead and puts the Mac
// to sleep inside the window, but not during school hours.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tg::sim::testing::eventually;
using tg::system_test::Bedtime;
using tg::system_test::bedtimeAfter;
using tg::system_test::countLines;
using tg::system_test::eventTimes;
using tg::system_test::firstShown;
using tg::system_test::realNow;
using tg::system_test::shown;
using tg::system_test::shownMessages;
using tg::system_test::zoneWhere;

// The simulated Mac and the service run twenty times faster than real time.
constexpr double kScale = 0.05;
constexpr const char* kTimeScale = "0.05";
// Real seconds for a span of the Mac's (and the service's) seconds.
constexpr double real(double seconds) {
  return seconds * kScale;
}
// The child at the Mac: an input every 2 of the Mac's seconds.
constexpr const char* kChildAtTheMac =
    "while :; do macsim input >/dev/null 2>&1; sleep 0.1; done &\n";
// What System Events is told when the Mac is put to sleep.
constexpr const char* kSleepScript = "-e tell application \"System Events\" to sleep";

class SchedulesTest : public tg::system_test::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(placeDaemonFiles());
    mac_->macsim("pleabox close 1");  // the child reads each message and closes it
    ASSERT_NO_FATAL_FAILURE(registerThisMac());
  }

  // Boots the daemon and waits for its first enforcement pass.
  void startDaemon(std::vector<std::string> environment = {}) {
    ASSERT_NO_FATAL_FAILURE(bootDaemon(kChildAtTheMac, std::move(environment)));
    ASSERT_TRUE(eventually([&] { return logged("about to taskkill"); }, 30)) << daemonLog();
  }

  // The service's clock, read with the real moment it was read at.
  struct ServerClock {
    std::int64_t server = 0;
    double real = 0;
    // The service's time at a real moment.
    double at(double realMoment) const {
      return static_cast<double>(server) + (realMoment - real) / kScale;
    }
  };
  ServerClock serverClock() {
    const double before = realNow();
    const json view = deviceView();
    const double after = realNow();
    return {view["data"].value("serverTime", std::int64_t{0}), (before + after) / 2};
  }

  // Enforcement passes since the place in the log.
  std::size_t passesAfter(std::size_t at) const {
    const std::string log = daemonLog();
    return at >= log.size() ? 0 : countLines(log.substr(at), "about to taskkill");
  }
};

TEST_F(SchedulesTest, MandatoryBreakSleepsTheDisplayUntilItEndsAndUseGoesOnAfterIt) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  // After one minute of use, a break of two.
  ASSERT_EQ(setPolicy({{"break_after", 1}, {"mandatoryBreakDuration", 2}}).value("status", ""),
            "success");
  ASSERT_TRUE(eventually([&] { return shown(*mac_, "breaktime"); }, real(60 + 3 * 11) + 10))
      << daemonLog();
  const double told = *firstShown(*mac_, "breaktime");
  // The message carries the break's end as the Mac's clock shows it.
  const std::vector<std::string> messages = shownMessages(*mac_);
  const auto message = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("breaktime\n", 0) == 0;
  });
  ASSERT_NE(message, messages.end());
  EXPECT_TRUE(
      std::regex_match(*message, std::regex("breaktime\n(0[1-9]|1[0-2]):[0-5][0-9] (AM|PM)")))
      << *message;

  // Only the display sleeps: the Mac's own idle sleep goes to 180 minutes and the display is
  // put to sleep again and again.
  EXPECT_TRUE(eventually(
      [&] { return eventTimes(*mac_, "systemsetup", "-setcomputersleep 180").size() == 1; }, 30));
  EXPECT_TRUE(eventually([&] { return eventTimes(*mac_, "pmset", "displaysleepnow").size() >= 12; },
                         real(30) + 5))
      << daemonLog();
  EXPECT_TRUE(logged("screen is turning off"));
  EXPECT_TRUE(eventTimes(*mac_, "osascript", kSleepScript).empty()) << "the Mac stays awake";

  // Two minutes on, the display wakes and Pleabox goes; the break lasted its two minutes.
  ASSERT_TRUE(
      eventually([&] { return logged("starting mac again after break"); }, real(120 + 30) + 10))
      << daemonLog();
  const std::vector<double> woken = eventTimes(*mac_, "caffeinate", "-u -t 2");
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_GE(woken[0] - told, real(120 - 11 - 2)) << "the break ended early";
  // One display sleep of 12 seconds may go past the end, longer on a busy machine.
  EXPECT_LE(woken[0] - told, real(120 + 60)) << "the break went on too long";
  EXPECT_EQ(eventTimes(*mac_, "systemsetup", "-setcomputersleep 1").size(), 1u);
  EXPECT_TRUE(
      eventually([&] { return !eventTimes(*mac_, "sudo", "killall -9 Pleabox").empty(); }, 30));
  const std::vector<double> displaySleeps = eventTimes(*mac_, "pmset", "displaysleepnow");
  EXPECT_LE(displaySleeps.back(), woken[0]) << "no display sleep after the break";

  // The parent switches breaks off; the child uses the Mac as before.
  ASSERT_EQ(
      setPolicy({{"break_after", nullptr}, {"mandatoryBreakDuration", 0}}).value("status", ""),
      "success");
  const std::size_t after = loggedAt("starting mac again after break");
  EXPECT_TRUE(eventually([&] { return passesAfter(after) >= 3; }, real(3 * 11 + 30) + 10))
      << daemonLog();
  EXPECT_EQ(eventTimes(*mac_, "caffeinate", "-u -t 2").size(),
            countLines(daemonLog(), "starting mac again after break"));
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

TEST_F(SchedulesTest, UsedUpAllowancePutsTheMacToSleepUntilTheParentGivesMoreTime) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  // An allowance that runs out within the next minute of use.
  const json usage = connection_->get(devicePath() + "/usage", token_);
  ASSERT_EQ(usage.value("status", ""), "success") << usage.dump();
  const auto used = usage["data"].value("usedSeconds", 0.0);
  const int allowance = static_cast<int>(std::ceil(used / 60)) + 1;
  ASSERT_EQ(setPolicy({{"daily_allowance", allowance}}).value("status", ""), "success");

  // The child is told, and 90 seconds later the Mac is put to sleep.
  ASSERT_TRUE(eventually([&] { return shown(*mac_, "screentime"); }, real(60 + 3 * 11) + 10))
      << daemonLog();
  const double told = *firstShown(*mac_, "screentime");
  EXPECT_TRUE(logged("start shutdown"));
  ASSERT_TRUE(eventually([&] { return eventTimes(*mac_, "osascript", kSleepScript).size() >= 12; },
                         real(90 + 30) + 10))
      << daemonLog();
  EXPECT_GE(eventTimes(*mac_, "osascript", kSleepScript).front() - told, real(90) * 0.9);
  EXPECT_TRUE(eventTimes(*mac_, "pmset", "displaysleepnow").empty()) << "no break here";

  // The parent gives more time: the Mac is left awake and the passes go on.
  ASSERT_EQ(setPolicy({{"daily_allowance", nullptr}}).value("status", ""), "success");
  const std::size_t shutdown = loggedAt("start shutdown");
  ASSERT_TRUE(eventually([&] { return passesAfter(shutdown) >= 2; }, real(2 * 20 + 30) + 10))
      << daemonLog();
  const std::size_t sleeps = eventTimes(*mac_, "osascript", kSleepScript).size();
  const std::size_t from = daemonLog().size();
  ASSERT_TRUE(eventually([&] { return passesAfter(from) >= 3; }, real(3 * 11 + 30) + 10));
  EXPECT_EQ(eventTimes(*mac_, "osascript", kSleepScript).size(), sleeps);
  EXPECT_EQ(countLines(daemonLog(), "start shutdown"), 1u);
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

TEST_F(SchedulesTest, BedtimeIsAnnouncedAheadAndTheMacSleepsInsideTheWindow) {
  const std::optional<std::string> zone = zoneWhere(serverClock().server, false);
  ASSERT_TRUE(zone.has_value());
  ASSERT_EQ(setPolicy({{"timezone", *zone}}).value("status", ""), "success");
  ASSERT_NO_FATAL_FAILURE(startDaemon({"TZ=" + *zone}));

  const ServerClock clock = serverClock();
  const Bedtime bedtime = bedtimeAfter(clock.server, *zone);
  ASSERT_EQ(setPolicy({{"screen_off_start", bedtime.startMinute},
                       {"screen_off_stop", bedtime.startMinute + 30}})
                .value("status", ""),
            "success");

  // Warned in the 90 seconds before bedtime (a pass lasts some 11 seconds).
  ASSERT_TRUE(eventually([&] { return shown(*mac_, "screentime"); }, real(160 + 30) + 10))
      << daemonLog();
  const double warned = clock.at(*firstShown(*mac_, "screentime"));
  EXPECT_GE(warned, static_cast<double>(bedtime.start) - 90 - 5);
  EXPECT_LT(warned, static_cast<double>(bedtime.start));
  EXPECT_TRUE(logged("start shutdown"));

  // Put to sleep inside the window, not before.
  ASSERT_TRUE(eventually([&] { return eventTimes(*mac_, "osascript", kSleepScript).size() >= 12; },
                         real(90 + 30) + 10))
      << daemonLog();
  EXPECT_GE(clock.at(eventTimes(*mac_, "osascript", kSleepScript).front()),
            static_cast<double>(bedtime.start) - 5);

  // The parent removes bedtime: the Mac is left awake and the passes go on.
  ASSERT_EQ(
      setPolicy({{"screen_off_start", nullptr}, {"screen_off_stop", nullptr}}).value("status", ""),
      "success");
  const std::size_t shutdown = loggedAt("start shutdown");
  ASSERT_TRUE(eventually([&] { return passesAfter(shutdown) >= 2; }, real(2 * 20 + 30) + 10))
      << daemonLog();
  const std::size_t sleeps = eventTimes(*mac_, "osascript", kSleepScript).size();
  const std::size_t from = daemonLog().size();
  ASSERT_TRUE(eventually([&] { return passesAfter(from) >= 3; }, real(3 * 11 + 30) + 10));
  EXPECT_EQ(eventTimes(*mac_, "osascript", kSleepScript).size(), sleeps);
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

TEST_F(SchedulesTest, BedtimeDuringSchoolHoursNeitherWarnsNorSleeps) {
  // A school device without school hours: every weekday is school hours all day. The Mac's own
  // clock decides the weekday, so the Mac and the service are put in a zone where it is one.
  const std::optional<std::string> zone = zoneWhere(serverClock().server, true);
  if (!zone) GTEST_SKIP() << "it is the weekend in every time zone at this moment";
  ASSERT_EQ(setPolicy({{"timezone", *zone}, {"is_school_device", true}}).value("status", ""),
            "success");
  ASSERT_NO_FATAL_FAILURE(startDaemon({"TZ=" + *zone}));

  const ServerClock clock = serverClock();
  const Bedtime bedtime = bedtimeAfter(clock.server, *zone);
  ASSERT_EQ(setPolicy({{"screen_off_start", bedtime.startMinute},
                       {"screen_off_stop", bedtime.startMinute + 30}})
                .value("status", ""),
            "success");

  // Well into the window, passes go on as before, and nothing was said or put to sleep.
  ASSERT_TRUE(eventually([&] { return clock.at(realNow()) > bedtime.start + 60; }, real(220) + 5));
  const std::size_t from = daemonLog().size();
  ASSERT_TRUE(eventually([&] { return passesAfter(from) >= 3; }, real(3 * 11 + 30) + 10))
      << daemonLog();
  EXPECT_FALSE(shown(*mac_, "screentime")) << daemonLog();
  EXPECT_FALSE(logged("start shutdown"));
  EXPECT_THAT(eventTimes(*mac_, "osascript", kSleepScript), IsEmpty());
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
