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

// Whole seconds since the last keyboard, mouse or other input event.
[[nodiscard]] std::int64_t idleSeconds(Wardend& w);

// True when sound is playing. Starts a shell, so callers ask only after the idle test.
[[nodiscard]] bool isAudioPlaying(Wardend& w);

// Whether to try an exchange with the service: always while the network was there at the last
// look; once it was gone, only when it is back.
[[nodiscard]] bool serviceWorthTrying(Wardend& w);

}  // namespace tg::daemon
