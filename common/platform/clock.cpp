/*
 * Derives wall time, uptime and sleeps from the system's clocks. One scale, fixed at construction,
 * ties them together: clock readings are divided by it and sleeps multiplied.
 */
#include "common/platform/clock.h"

#include <time.h>
#if !defined(__linux__)
#include <mach/mach_time.h>
#endif

#include <thread>

#include "common/time_zone.h"

namespace tg {

namespace {

double realWallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Counts the time the system slept too: a closed lid must not hold back what the daemon derives
// from it (the server clock between answers).
double realUptimeSeconds() {
#if defined(__linux__)
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
#else
  mach_timebase_info_data_t base{};
  (void)mach_timebase_info(&base);
  const double ticks = static_cast<double>(mach_continuous_time());
  return ticks * base.numer / base.denom / 1e9;
#endif
}

}  // namespace

// A scale of zero, below zero or NaN becomes 1, so no later division is by zero.
SystemClock::SystemClock(double timeScale)
    : scale_(timeScale > 0 ? timeScale : 1.0),
      wallAtStart_(realWallSeconds()),
      steadyAtStart_(std::chrono::steady_clock::now()) {}

double SystemClock::now() {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - steadyAtStart_).count();
  // Only time since construction is scaled: at scale 0.5, 10 real seconds add 20. The steady clock
  // keeps later wall clock adjustments out.
  return wallAtStart_ + elapsed / scale_;
}

double SystemClock::unscaledNow() {
  return realWallSeconds();
}

double SystemClock::uptime() {
  // Here the whole uptime is scaled: at 0.5, 100 real seconds read as 200.
  return realUptimeSeconds() / scale_;
}

void SystemClock::sleepFor(double seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * scale_));
}

std::string SystemClock::localTimeZone() {
  return systemTimeZoneName();
}

}  // namespace tg
