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
            std::vector<std::string>{
                "if [[ \"$(pmset -g | grep ' sleep')\" == *\"coreaudiod\"* ]]; then echo audio is "
                "playing; else echo no audio playing; fi"});
}

}  // namespace
}  // namespace tg::daemon::testing
