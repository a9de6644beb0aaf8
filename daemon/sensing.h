// What the daemon observes of the child's activity: time since the last input and sound output.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/wardend.h"

namespace tg::daemon {

// Lists the power-management assertions and says whether the audio daemon holds one against
// sleep, which it does while sound plays.
inline constexpr std::string_view kAudioCheckCommand =
    "if [[ \"$(pmset -g | grep ' sleep')\" == *\"coreaudiod\"* ]]; then echo audio is playing; "
    "else echo no audio playing; fi";

// Lists the power-management assertions by owning process ("pmset -g assertions").
inline constexpr std::string_view kAssertionsProgram = "pmset";

// Whether a program holds the display awake ("PreventUserIdleDisplaySleep" in the list by owning
// process), as a browser or player does while a video plays, whatever the program is called (the
// daemon's own declaration of activity is a "UserIsActive" assertion and does not count). Takes
// the output of "pmset -g assertions".
[[nodiscard]] bool holdsDisplayAwake(std::string_view assertions);

// Whole seconds since the last keyboard, mouse or other input event.
[[nodiscard]] std::int64_t idleSeconds(Wardend& w);

// True when sound is playing, or when a video holds the display awake: a child who watches
// without touching anything is using the Mac. Starts a shell, so callers ask only after the idle
// test.
[[nodiscard]] bool isAudioPlaying(Wardend& w);

}  // namespace tg::daemon
