#include "service/service_clock.h"

namespace tg::service {

ScaledClock::ScaledClock(double timeScale)
    : timeScale_(timeScale > 0 ? timeScale : 1.0),
      startWall_(std::chrono::system_clock::now()),
      startSteady_(std::chrono::steady_clock::now()) {}

std::int64_t ScaledClock::now() const {
  using namespace std::chrono;
  const double elapsed = duration<double>(steady_clock::now() - startSteady_).count();
  const double start = duration<double>(startWall_.time_since_epoch()).count();
  return static_cast<std::int64_t>(start + elapsed / timeScale_);
}

std::int64_t ScaledClock::unscaledNow() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tg::service
