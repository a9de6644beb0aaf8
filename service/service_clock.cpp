/*
 * The scaled time is the start instant plus steady-clock time since construction divided by the
 * scale, so setting the system clock moves only unscaledNow().
 */
#include "service/service_clock.h"

namespace tg::service {

// A scale of zero or below falls back to 1.0, which keeps the division in now() valid.
ScaledClock::ScaledClock(double timeScale, std::optional<std::int64_t> start)
    : timeScale_(timeScale > 0 ? timeScale : 1.0),
      start_(
          start ? static_cast<double>(*start)
                : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                      .count()),
      startSteady_(std::chrono::steady_clock::now()) {}

std::int64_t ScaledClock::now() const {
  using namespace std::chrono;
  const double elapsed = duration<double>(steady_clock::now() - startSteady_).count();
  // With scale 0.1, 6 elapsed seconds advance the clock by 60.
  return static_cast<std::int64_t>(start_ + elapsed / timeScale_);
}

std::int64_t ScaledClock::unscaledNow() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tg::service
