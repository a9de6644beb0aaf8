#include "daemon/server_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/file_io.h"
#include "common/layout.h"
#include "common/time_zone.h"
#include "common/unique_fd.h"

namespace tg::daemon {

namespace {

// A base-10 whole number with an optional sign and nothing else around it.
std::optional<std::int64_t> wholeNumberText(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t currentServerTime(Wardend& w) {
  return w.system.defaults.integer(keys::kServerUnixTime).value_or(0);
}

std::int64_t receivedServerTime(std::int64_t answered) {
  return std::clamp(answered, kEarliestServerTime, kLatestServerTime);
}

void serverClockTick(System& system, const std::atomic<std::int64_t>& serverClock,
                     TickerState& state) {
  // Both values are read before the sleep; an answer stored during it is taken up next step.
  const std::int64_t stored = system.defaults.integer(keys::kServerUnixTime).value_or(0);
  const std::int64_t answered = serverClock.load();
  // Counted from the previous step's reading, so that no moment between two steps is lost: the
  // Mac may fall asleep in the middle of a write as well as during the sleep.
  const double before = state.lastUptime.value_or(system.clock.uptime());
  system.clock.sleepFor(2);
  const double after = system.clock.uptime();
  state.lastUptime = after;
  const double elapsed =
      std::clamp(after - before, 0.0, static_cast<double>(kLatestServerTime)) + state.carried;
  const auto whole = static_cast<std::int64_t>(elapsed);
  state.carried = elapsed - static_cast<double>(whole);
  const std::int64_t next = std::min(std::max(stored, answered), kLatestServerTime - whole) + whole;
  // Every reader in the process sees the new time at once; the file gets it with the next other
  // change written, or after kServerClockWriteSeconds, so that a step costs no file write.
  const Status write = system.defaults.setIntegerDeferred(keys::kServerUnixTime, next,
                                                          {system.clock, kServerClockWriteSeconds});
  // A file that cannot be written fails at every step that writes: one line says so, not one
  // every two seconds.
  if (!state.failing) printIfNotStored(system.console, write);
  state.failing = !write.ok();
}

void serverClockTicker(System& system, const std::atomic<std::int64_t>& serverClock) {
  TickerState state;
  for (;;) serverClockTick(system, serverClock, state);
}

std::int64_t secondsSinceMidnight(std::string_view timeOfDay) {
  constexpr std::int64_t kLargestPart = 1'000'000'000'000;
  std::int64_t parts[3] = {0, 0, 0};
  std::size_t index = 0;
  while (index < 3) {
    const std::size_t colon = timeOfDay.find(':');
    const std::int64_t part = wholeNumberText(timeOfDay.substr(0, colon)).value_or(0);
    // No time of day has parts this large; taking them as 0 keeps the sum within range.
    parts[index++] = (part > kLargestPart || part < -kLargestPart) ? 0 : part;
    if (colon == std::string_view::npos) break;
    timeOfDay.remove_prefix(colon + 1);
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::int64_t serverDayStart(Wardend& w) {
  // One reading of the clock serves both terms, so a tick in between cannot shift the result.
  return serverDayStartAt(currentServerTime(w), w.policy.timezone);
}

std::int64_t serverDayStartAt(std::int64_t now, const std::string& zone) {
  return now - secondsSinceMidnight(formatTimeOfDay(now, zone));
}

void startupDayBookkeeping(Wardend& w) {
  Defaults& defaults = w.system.defaults;
  Console& console = w.system.console;
  const std::int64_t uptime = wholeSeconds(w.system.clock.uptime());
  const std::int64_t savedDate = defaults.integer(keys::kSavedDate).value_or(0);
  const std::int64_t savedUptime = defaults.integer(keys::kSavedSystemUpTime).value_or(0);
  const std::string today =
      formatInZone(wholeSeconds(w.system.clock.now()), w.system.clock.localTimeZone(), "%Y%m%d");
  const std::optional<std::int64_t> todayNumber = wholeNumberText(today);

  if (!todayNumber || *todayNumber != savedDate) {
    printIfNotStored(console, defaults.setText(keys::kSavedDate, today));
    printIfNotStored(
        console, defaults.setInteger(keys::kUptimeTilNewDay, uptime >= savedUptime ? uptime : 0));
    printIfNotStored(console, defaults.setInteger(keys::kIntradayUsageTime, 0));
    // The uptime of the day's first start: a later start the same day with a smaller uptime
    // follows a restart of the Mac, one with a larger uptime a restart of the daemon alone.
    printIfNotStored(console, defaults.setInteger(keys::kSavedSystemUpTime, uptime));
  }
  if (uptime >= savedUptime) {
    console.print("restarting after monitor crash");
  } else if (todayNumber && *todayNumber == savedDate) {
    console.print("fresh start");
  }
  console.print("SystemUpTime: " + std::to_string(uptime / 60));
  console.print(today);
  console.print("SavedDate is: " + std::to_string(savedDate) + " tadaa");
}

std::string serverTimeOfDay(Defaults& defaults, const std::string& zone) {
  return formatTimeOfDay(defaults.integer(keys::kServerUnixTime).value_or(0), zone);
}

void writeLog(Console& console, const Layout& layout, const std::string& message,
              const std::string& timeOfDay) {
  const std::string line = message + " " + timeOfDay + "\n";
  const std::string file = layout.path(paths::kMonitorLog).string();
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    console.print(std::strerror(errno));
    return;
  }
  if (const int error = writeAll(fd.get(), line)) {
    console.print(std::strerror(error));
    return;
  }
  // The close is checked: a file system may report a failed write only there.
  if (const int error = fd.close()) console.print(std::strerror(error));
}

}  // namespace tg::daemon
