/*
 * Sleeps through one period, then runs the kill command for as long as the flag stays unset;
 * clearing the flag afterwards makes the next period need a fresh one.
 */
#include "daemon/heartbeat.h"

#include "daemon/wardend.h"

namespace tg::daemon {

void heartbeatWatchdogPeriod(System& system) {
  for (int step = 0; step < kHeartbeatSteps; ++step) system.clock.sleepFor(kHeartbeatStepSeconds);
  while (!system.defaults.boolean(keys::kTaskChecker).value_or(false)) {
    (void)system.commands.runShell(kKillDaemonCommand);
  }
  printIfNotStored(system.console, system.defaults.setBoolean(keys::kTaskChecker, false));
}

void heartbeatWatchdog(System& system) {
  for (;;) heartbeatWatchdogPeriod(system);
}

}  // namespace tg::daemon
