#include "daemon/sensing.h"

#include <limits>

#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::idleSeconds;
using tg::daemon::isAudioPlaying;

TEST(IdleSeconds, DropsTheFraction) {
  Harness h;
  for (const auto& [seconds, whole] : std::vector<std::pair<double, std::int64_t>>{
           {0.4, 0}, {1.99, 1}, {120.5, 120}, {std::numeric_limits<double>::quiet_NaN(), 0}}) {
    h.ts.desktop.setIdleSeconds(seconds);
    EXPECT_EQ(idleSeconds(h.w), whole) << seconds;
  }
}

TEST(IsAudioPlaying, OnlyTheExactAnswersCount) {
  struct Case {
    std::optional<std::string> output;
    bool playing;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"audio is playing\n", true, {"audio is playing", "audio is playing"}},
      {"no audio playing\n", false, {"no audio playing", "no audio playing"}},
      {"audio is playing", false, {"audio is playing", "error"}},
      {"", false, {"", "error"}},
      {std::nullopt, false, {"no response", "error"}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.ts.commands.answer(kAudioCommand, c.output);
    EXPECT_EQ(isAudioPlaying(h.w), c.playing) << c.output.value_or("(absent)");
    EXPECT_EQ(h.ts.console.lines(), c.lines);
  }
}

TEST(IsAudioPlaying, RunsTheShellTestOnThePowerAssertions) {
  Harness h;
  (void)isAudioPlaying(h.w);
  EXPECT_EQ(h.ts.commands.ran(),
            (std::vector<std::string>{
                "if [[ \"$(pmset -g | grep ' sleep')\" == *\"coreaudiod\"* ]]; then echo audio is "
                "playing; else echo no audio playing; fi",
                "pmset -g assertions"}));
}

// "pmset -g assertions" while a browser plays a muted video: the browser holds the display awake.
constexpr const char* kVideoAssertions =
    "2025-12-15 12:00:00 +0100 \n"
    "Assertion status system-wide:\n"
    "   BackgroundTask                 0\n"
    "   UserIsActive                   1\n"
    "   PreventUserIdleDisplaySleep    1\n"
    "   PreventUserIdleSystemSleep     1\n"
    "Listed by owning process:\n"
    "   pid 145(WindowServer): [0x0001a2b300099c4f] 00:00:01 UserIsActive named: "
    "\"com.apple.iohideventsystem.queue.tickle serviceID:100000612\"  \n"
    "\tTimeout will fire in 179 secs Action=TimeoutActionRelease \n"
    "   pid 612(Homework Helper): [0x0001a2b300019c4d] 00:04:10 PreventUserIdleDisplaySleep "
    "named: \"Video Wake Lock\"  \n"
    "Kernel Assertions: 0x4=USB\n"
    "   id=500  level=255 0x4=USB mod=15/12/2025, 11:50 description=com.apple.usb\n"
    "Idle sleep preventers: IODisplayWrangler\n";

TEST(HoldsDisplayAwake, AProgramsDisplayAssertionCountsWhateverTheProgramIsCalled) {
  const std::string video = kVideoAssertions;
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = video;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string output;
    bool held;
  };
  const std::vector<Case> cases = {
      {"a video plays", video, true},
      {"only system sleep held",
       replaced("00:04:10 PreventUserIdleDisplaySleep", "00:04:10 PreventUserIdleSystemSleep"),
       false},
      {"the type only in the assertion's name",
       replaced("00:04:10 PreventUserIdleDisplaySleep named: \"Video Wake Lock\"",
                "00:04:10 NoIdleSleepAssertion named: \"x PreventUserIdleDisplaySleep y\""),
       false},
      {"the system-wide count alone", video.substr(0, video.find("Listed by owning")), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tg::daemon::holdsDisplayAwake(c.output), c.held) << c.name;
}

// A child watching a muted video without touching anything is using the Mac.
TEST(IsAudioPlaying, AVideoHoldingTheDisplayAwakeCountsAsSound) {
  Harness h;
  h.ts.commands.answer(kAudioCommand, kAudioOff);
  h.ts.commands.answer("pmset -g assertions", kVideoAssertions);
  EXPECT_TRUE(isAudioPlaying(h.w));
  EXPECT_TRUE(h.ts.console.printed("video is playing"));
}

}  // namespace
}  // namespace tg::daemon::testing
