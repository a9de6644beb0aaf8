// The service clock: scaled real time from the start, read from a given instant or the real
// time.
#include "service/service_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono;
using tg::service::ScaledClock;

double secondsSinceEpoch() {
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct ClockCase {
  const char* name;
  double timeScale;
  std::optional<std::int64_t> start;
};

void PrintTo(const ClockCase& c, std::ostream* out) {
  *out << c.name;
}

class ScaledClockTest : public ::testing::TestWithParam<ClockCase> {};

// The clock reads between its start and its start plus the real time that passed, scaled; the
// bounds come from the time measured around it, not from a fixed window.
TEST_P(ScaledClockTest, ReadsItsStartPlusTheScaledTimeSince) {
  const ClockCase& c = GetParam();
  const double wallBefore = secondsSinceEpoch();
  const auto before = steady_clock::now();
  const ScaledClock clock(c.timeScale, c.start);
  const std::int64_t first = clock.now();
  std::this_thread::sleep_for(milliseconds(20));
  const std::int64_t second = clock.now();
  const double passed = duration<double>(steady_clock::now() - before).count();
  const double wallAfter = secondsSinceEpoch();

  const double lowest = c.start ? static_cast<double>(*c.start) : std::floor(wallBefore);
  const double highest =
      (c.start ? static_cast<double>(*c.start) : wallAfter) + passed / c.timeScale;
  EXPECT_GE(first, lowest);
  EXPECT_LE(second, highest + 1);
  EXPECT_LE(first, second) << "the clock ran backwards";
  if (c.timeScale <= 0.001) {
    // 20 ms at a thousand times real speed: at least 20 seconds of the clock.
    EXPECT_GE(second - first, 19);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ScaledClockTest,
    ::testing::Values(ClockCase{"RealTime", 1.0, std::nullopt},
                      ClockCase{"FasterFromNow", 0.001, std::nullopt},
                      // 2026-03-02 07:30 in Stockholm, long before the test runs.
                      ClockCase{"FromAMorningInThePast", 1.0, 1772433000},
                      ClockCase{"FasterFromAMorningInThePast", 0.001, 1772433000},
                      ClockCase{"FromTheEpoch", 0.05, 0}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

}  // namespace
