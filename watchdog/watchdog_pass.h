// One pass of Wardkeep: complete a new installation, keep exactly one Wardend running, report a
// missing Wardend and move newly staged components into place.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_lines.h"

namespace tg {
struct System;
}  // namespace tg

namespace tg::watchdog {

class DaemonLauncher;
class ProcessList;

// The exit status of a pass that ends early: a marker that cannot be deleted, a daemon that
// cannot be started, a failed deletion or move of a staged component.
inline constexpr int kPassFailed = 1;

// Runs one pass and returns its exit status (0, or kPassFailed). The process list tells which
// processes run the setup application's program.
[[nodiscard]] int runWatchdogPass(System& system, DaemonLauncher& launcher, ProcessList& processes);

// The process ids that pgrep printed, one decimal number per line; absent when the output is
// missing (not UTF-8) or holds anything else.
[[nodiscard]] std::optional<std::set<int>> parseProcessIds(
    const std::optional<std::string>& listed);

// The text as an extended regular expression that matches exactly it: every character with a
// meaning of its own gets a backslash.
[[nodiscard]] std::string exactPattern(std::string_view text);

}  // namespace tg::watchdog
