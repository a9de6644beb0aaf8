// Wall time, uptime, sleeping and the local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tg {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970 UTC, the Mac's own clock (not the server's).
  virtual double now() = 0;
  // The same clock never scaled: the time a request's signature carries, which the service
  // compares with its own unscaled clock. Programs started at different moments of a world that
  // runs faster have scaled clocks that drift apart; their unscaled clocks agree.
  virtual double unscaledNow() { return now(); }
  // Seconds since the system started, monotonic, the time the system slept included.
  virtual double uptime() = 0;
  // Blocks the calling thread.
  virtual void sleepFor(double seconds) = 0;
  // The IANA identifier of the Mac's own time zone ("Europe/Zurich"), "Etc/UTC" when unknown.
  virtual std::string localTimeZone() = 0;
};

// The real clock. With a time scale s below 1 the world runs faster: sleeps last s times as
// long, and wall time and uptime advance 1/s seconds per real second.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(double timeScale = 1.0);
  double now() override;
  double unscaledNow() override;
  double uptime() override;
  void sleepFor(double seconds) override;
  // From TZ, else /etc/localtime.
  std::string localTimeZone() override;

 private:
  double scale_;
  double wallAtStart_;
  std::chrono::steady_clock::time_point steadyAtStart_;
};

}  // namespace tg
