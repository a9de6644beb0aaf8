// One pass of Wardkeep: complete a new installation, keep exactly one Wardend running, report a
// missing Wardend and move newly staged components into place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_lines.h"

namespace tg {

class DaemonLauncher;
struct System;

// The exit status of a pass that ends early: a marker that cannot be deleted, a daemon that
// cannot be started, a failed deletion or move of a staged component.
inline constexpr int kPassFailed = 1;

// Runs one pass and returns its exit status (0, or kPassFailed).
[[nodiscard]] int runWatchdogPass(System& system, DaemonLauncher& launcher);

// The number of daemons that the count command printed, after spaces and line feeds have been
// removed; absent when the text is not a decimal whole number.
[[nodiscard]] std::optional<std::int64_t> parseDaemonCount(std::string_view cleaned);

}  // namespace tg
