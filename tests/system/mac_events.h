// What the simulated Mac recorded, as the system tests read it: the messages Pleabox showed,
// the moments of its tools' events, Wardkeep's passes, and the text of its log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text_lines.h"
#include "common/time_zone.h"
#include "sim/testing/simulated_mac.h"

namespace tg::system_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixed paths of an installation, as the Mac has them.
constexpr const char* kJobDefinition = "/Library/LaunchDaemons/com.quorvel.tallyguard.plist";
constexpr const char* kSupport = "/Library/Application Support/Tallyguard";
constexpr const char* kMacLog = "/Library/Logs/Tallyguard/Tallyguard.log";
// The user the child's own login session runs as.
constexpr unsigned kChildUser = 65534;

// How often the exact line is in the text.
inline std::size_t countLines(const std::string& text, const std::string& wanted) {
  std::size_t count = 0;
  for (const auto& line : tg::splitAtNewlines(text)) count += line == wanted ? 1 : 0;
  return count;
}

// How often the text holds `wanted`, overlapping ones included.
inline std::size_t countOccurrences(const std::string& text, const std::string& wanted) {
  std::size_t count = 0;
  for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1))
    ++count;
  return count;
}

inline std::vector<std::string> shownMessages(const tg::sim::testing::SimulatedMac& mac) {
  std::vector<std::string> messages;
  for (const auto& event : mac.events()) {
    if (event["tool"] == "Pleabox" && event["args"][0] == "shown")
      messages.push_back(event["args"][1]);
  }
  return messages;
}

// The moments (real seconds since 1970) of the Mac's events of one tool whose arguments,
// joined by spaces, are `text`.
inline std::vector<double> eventTimes(const tg::sim::testing::SimulatedMac& mac,
                                      const std::string& tool, const std::string& text) {
  std::vector<double> times;
  for (const auto& event : mac.events()) {
    if (event["tool"] != tool) continue;
    std::string args;
    for (const auto& arg : event["args"])
      args += (args.empty() ? "" : " ") + arg.get<std::string>();
    if (args == text) times.push_back(event["time"].get<double>());
  }
  return times;
}

// The moment Pleabox first showed a message whose first line is `first`; absent when it did not.
inline std::optional<double> firstShown(const tg::sim::testing::SimulatedMac& mac,
                                        const std::string& first) {
  for (const auto& event : mac.events()) {
    if (event["tool"] != "Pleabox" || event["args"][0] != "shown") continue;
    const std::string message = event["args"][1];
    if (message == first || message.rfind(first + "\n", 0) == 0) return event["time"].get<double>();
  }
  return std::nullopt;
}

// Whether Pleabox showed a message whose first line is `first`.
inline bool shown(const tg::sim::testing::SimulatedMac& mac, const std::string& first) {
  return firstShown(mac, first).has_value();
}

// Real seconds since 1970.
inline double realNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Bedtime starting at the first whole minute at least `lead` seconds from now, for half an
// hour: the minute of its start and its start on the service's clock.
struct Bedtime {
  int startMinute = 0;
  std::int64_t start = 0;
};
inline Bedtime bedtimeAfter(std::int64_t now, const std::string& zone, std::int64_t lead = 100) {
  const std::int64_t dayStart = tg::startOfDay(now, zone);
  const auto minute = static_cast<int>((now - dayStart + lead + 59) / 60);
  return {minute, dayStart + minute * 60};
}

// The number of Wardkeep passes the launchd stand-in has started so far.
inline std::size_t wardkeepPasses(const tg::sim::testing::SimulatedMac& mac) {
  std::size_t count = 0;
  for (const auto& event : mac.events())
    count += event["tool"] == "launchd" && event["args"][1] == "start" ? 1 : 0;
  return count;
}

// The exit statuses of the Wardkeep passes that did not end well.
inline std::vector<std::string> failedWardkeepPasses(const tg::sim::testing::SimulatedMac& mac) {
  std::vector<std::string> failed;
  for (const auto& event : mac.events()) {
    if (event["tool"] == "launchd" && event["args"][1] == "exit" && event["args"][2] != "0")
      failed.push_back(event["args"][2]);
  }
  return failed;
}

// One scenario: a work folder, a throwaway certificate, tgservice, a simulated Mac registered to
// a new parent's account, the Mac in a PID namespace of its own, and its end. Each step asserts
// what it needs; call it through ASSERT_NO_FATAL_FAILURE.

}  // namespace tg::system_test
