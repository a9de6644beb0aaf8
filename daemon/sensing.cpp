#include "daemon/sensing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tg::daemon {

std::int64_t idleSeconds(Wardend& w) {
  const double seconds = w.system.desktop.secondsSinceLastInput();
  // The fraction is dropped; a value no whole number holds counts as no idle time at all or as
  // the largest one.
  if (std::isnan(seconds)) return 0;
  if (seconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds);
}

namespace {

bool soundPlays(Wardend& w) {
  Console& console = w.system.console;
  const std::optional<std::string> output =
      w.system.commands.runShell(std::string(kAudioCheckCommand));
  if (output) {
    // The output ends with the line feed of echo; the printed line carries its own.
    std::string line = *output;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    console.print(line);
  } else {
    console.print("no response");
  }
  // The comparison is on the whole output, its line feed included.
  if (output == "audio is playing\n") {
    console.print("audio is playing");
    return true;
  }
  if (output == "no audio playing\n") {
    console.print("no audio playing");
    return false;
  }
  console.print("error");
  return false;
}

}  // namespace

bool holdsDisplayAwake(std::string_view assertions) {
  constexpr std::string_view kByProcess = "Listed by owning process:";
  const std::size_t listed = assertions.find(kByProcess);
  if (listed == std::string_view::npos) return false;
  std::string_view rest = assertions.substr(listed + kByProcess.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The list's lines are indented; the next section's heading is not.
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') break;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // "pid 612(Google Chrome): [0x0001] 00:04:10 PreventUserIdleDisplaySleep named: ..."
    const std::size_t close = line.find("): ");
    if (line.substr(0, 4) != "pid " || close == std::string_view::npos) continue;
    const std::string_view held = line.substr(close + 3);
    const std::size_t type = held.find(" PreventUserIdleDisplaySleep ");
    const std::size_t named = held.find(" named:");
    if (type != std::string_view::npos && (named == std::string_view::npos || type < named)) {
      return true;
    }
  }
  return false;
}

namespace {

bool videoHoldsDisplay(Wardend& w) {
  const std::optional<std::string> assertions =
      w.system.commands.runProgram(std::string(kAssertionsProgram), {"-g", "assertions"});
  if (!assertions || !holdsDisplayAwake(*assertions)) return false;
  w.system.console.print("video is playing");
  return true;
}

}  // namespace

bool isAudioPlaying(Wardend& w) {
  return soundPlays(w) || videoHoldsDisplay(w);
}

}  // namespace tg::daemon
