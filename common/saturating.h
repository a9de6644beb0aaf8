// Whole-number arithmetic on values that come from the service, its store or a kept file: they
// may hold any whole number, so sums, differences and minutes made seconds are held within the
// range of a whole number instead of overflowing. Shared by the service's usage rules and
// Wardend's time rules, so that both decide alike at the edges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tg {

// a + b, or the end of the range it would pass.
[[nodiscard]] constexpr std::int64_t clampedSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// a - b, or the end of the range it would pass.
[[nodiscard]] constexpr std::int64_t clampedDifference(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Minutes as seconds, the minutes first held where sixty times them is a whole number.
[[nodiscard]] constexpr std::int64_t minutesToSeconds(std::int64_t minutes) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 60;
  return std::clamp(minutes, -limit, limit) * 60;
}

}  // namespace tg
