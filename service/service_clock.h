// The service's clock: whole seconds since 1970 UTC, optionally running faster than real time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tg::service {

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual std::int64_t now() const = 0;
  // The same clock never scaled: what the time of a signed request is compared with (the Macs'
  // programs sign with their unscaled clocks, which agree however the world is sped up).
  virtual std::int64_t unscaledNow() const { return now(); }
};

// Real time from the moment of construction on, scaled: with time scale S the clock runs 1/S
// times as fast as real time (S = 0.1: ten times faster), the same meaning as the programs'
// TALLYGUARD_TIME_SCALE, so a whole world runs faster consistently. Given a start (seconds since
// 1970 UTC), the clock reads that instant at construction instead of the real time: a
// demonstration can play a day from its morning whatever the hour it is run at.
class ScaledClock final : public ServiceClock {
 public:
  explicit ScaledClock(double timeScale, std::optional<std::int64_t> start = std::nullopt);
  std::int64_t now() const override;
  std::int64_t unscaledNow() const override;

 private:
  double timeScale_;
  double start_;  // seconds since 1970 UTC at construction
  std::chrono::steady_clock::time_point startSteady_;
};

// A clock that moves only when told to (tests).
class ManualClock final : public ServiceClock {
 public:
  explicit ManualClock(std::int64_t start) : now_(start) {}
  std::int64_t now() const override { return now_.load(); }
  void set(std::int64_t value) { now_.store(value); }
  void advance(std::int64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace tg::service
