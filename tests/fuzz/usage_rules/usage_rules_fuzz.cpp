// The usage rules with any settings, kept state and clock the service could hand them: no
// crash, no undefined behaviour, and a verdict that agrees with itself. The input is read as a
// stream of numbers, each one byte that picks a value of interest (the ends of a whole number,
// zero, the rules' own limits, a time of today) or eight bytes taken as they are: first the
// settings and the kept state, then reports of (input moment or none, now) until it ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "common/usage_rules.h"

namespace {

constexpr std::int64_t kToday = 1709542800;  // 2024-03-04 09:00:00 UTC

constexpr std::int64_t kValues[] = {
    0,
    1,
    -1,
    11,
    60,
    86400,
    kToday,
    kToday + 11,
    kToday - 86400,
    std::numeric_limits<std::int64_t>::max(),
    std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::int64_t>::max() / 60,
    std::numeric_limits<std::int64_t>::min() / 60,
    std::numeric_limits<std::int64_t>::max() - 86400,
    std::numeric_limits<std::int64_t>::min() + 86400,
    253'402'300'799,
};
constexpr const char* kZones[] = {
    "Etc/UTC", "Europe/Stockholm", "Pacific/Kiritimati", "Pacific/Pago_Pago", "", "Not/AZone"};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }

  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::int64_t number() {
    const std::uint8_t pick = byte();
    if (pick < 0xf0) {
      // The value itself, or one more or less where a whole number has room for it.
      const std::int64_t value = kValues[pick % std::size(kValues)];
      const std::int64_t offset =
          static_cast<std::int64_t>((pick / std::size(kValues) + 1) % 3) - 1;
      std::int64_t near = 0;
      return __builtin_add_overflow(value, offset, &near) ? value : near;
    }
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i) raw = (raw << 8) | byte();
    std::int64_t value = 0;
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }
  std::optional<std::int64_t> maybeNumber() {
    if (byte() % 4 == 0) return std::nullopt;
    return number();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  tg::UsageRules rules;
  rules.monitorActive = input.byte() % 8 != 0;
  rules.dailyAllowanceMinutes = input.maybeNumber();
  rules.breakAfterMinutes = input.maybeNumber();
  rules.mandatoryBreakDuration = input.number();
  rules.timezone = kZones[input.byte() % std::size(kZones)];
  tg::UsageState state;
  state.day = tg::localDay(input.number(), rules.timezone);
  state.dayUsedSeconds = input.number();
  state.lastUsed = input.maybeNumber();
  state.stretchSeconds = input.number();
  state.breakStart = input.maybeNumber();

  while (!input.empty()) {
    const std::optional<std::int64_t> lastUsed = input.maybeNumber();
    const std::int64_t now = input.number();
    const tg::Verdict verdict = tg::applyUsageReport(state, rules, lastUsed, now);
    check(verdict.allowed == (verdict.cumulativeAllowed && verdict.mandatoryBreakAllowed));
    if (!rules.monitorActive) check(verdict.allowed);
    check(state.day.size() == 8);
    const tg::Verdict again = tg::currentVerdict(state, rules, now);
    check(again.allowed == (again.cumulativeAllowed && again.mandatoryBreakAllowed));
  }
  return 0;
}
