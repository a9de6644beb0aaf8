// Wall time, uptime and sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace tg {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970 UTC, the Mac's own clock (not the server's).
  virtual double now() = 0;
  // Seconds since the system started, monotonic.
  virtual double uptime() = 0;
  // Blocks the calling thread.
  virtual void sleepFor(double seconds) = 0;
};

// The real clock. With a time scale s below 1 the world runs faster: sleeps last s times as
// long, and wall time and uptime advance 1/s seconds per real second.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(double timeScale = 1.0);
  double now() override;
  double uptime() override;
  void sleepFor(double seconds) override;

 private:
  double scale_;
  double wallAtStart_;
  std::chrono::steady_clock::time_point steadyAtStart_;
};

}  // namespace tg
