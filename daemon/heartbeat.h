// The heartbeat: ends a daemon whose main loop has stopped making passes.
#pragma once

#include "common/system.h"

namespace tg::daemon {

inline constexpr int kHeartbeatSteps = 17;
inline constexpr double kHeartbeatStepSeconds = 10;
inline constexpr const char* kKillDaemonCommand = "sudo killall -9 Wardend";

// One period of the heartbeat: 17 sleeps of 10 seconds, then the key "taskChecker" is tested.
// Set: it is reset for the next period. Not set: the loop has made no pass in the whole period,
// and every Wardend is killed; should the daemon survive that, the key is tested again at once.
void heartbeatWatchdogPeriod(System& system);

// The heartbeat's thread: one period after the other, for the life of the process.
[[noreturn]] void heartbeatWatchdog(System& system);

}  // namespace tg::daemon
