#include "daemon/sensing.h"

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

bool isAudioPlaying(Wardend& w) {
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

bool serviceWorthTrying(Wardend& w) {
  LoopState& loop = w.loop;
  if (loop.networkGone) loop.networkGone = !w.system.desktop.isNetworkReachable();
  if (loop.networkGone) loop.offline = true;
  return !loop.networkGone;
}

}  // namespace tg::daemon
