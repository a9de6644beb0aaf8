#include <gtest/gtest.h>

#include <thread>

#include "common/platform/clock.h"
#include "common/platform/defaults.h"
#include "common/platform/desktop.h"
#include "common/testing/sandbox_root.h"
#include "common/time_zone.h"

namespace tg {
namespace {

TEST(TimeZone, StartOfDayInUTCAndAcrossDaylightSavingChanges) {
  // 2026-12-15 10:00:00 UTC.
  EXPECT_EQ(startOfDay(1797328800, "Etc/UTC"), 1797292800);
  // New York, 2026-03-08 (clocks go forward at 02:00): 15:00 local is 19:00 UTC; the day began
  // at 05:00 UTC, and lasts 23 hours.
  EXPECT_EQ(startOfDay(1772996400, "America/New_York"), 1772946000);
  EXPECT_EQ(startOfDay(1772946000 + 23 * 3600, "America/New_York"), 1772946000 + 23 * 3600);
  // An unknown zone counts as UTC.
  EXPECT_EQ(startOfDay(1797328800, "Nowhere/Land"), 1797292800);
  EXPECT_EQ(formatInZone(1797328800, "Asia/Kolkata", "%Y%m%d %I:%M %p"), "20261215 03:30 PM");
  EXPECT_TRUE(isKnownTimeZone("Europe/Zurich"));
  EXPECT_FALSE(isKnownTimeZone("Europe/Atlantis"));
}

TEST(SystemClock, ScaleMakesSleepsShortAndTimeFast) {
  SystemClock clock(0.01);
  const double before = clock.now();
  const auto realStart = std::chrono::steady_clock::now();
  clock.sleepFor(2.0);
  const double realElapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
  EXPECT_LT(realElapsed, 1.0);
  EXPECT_GE(clock.now() - before, 2.0);
}

TEST(FileDefaults, KeepsValuesAcrossInstancesAndReadsTextAsNumber) {
  testing::SandboxRoot sandbox;
  const auto file = sandbox.layout().defaultsFile("com.quorvel.Wardend");
  {
    FileDefaults d(file);
    EXPECT_EQ(d.integer("serverUnixTime"), std::nullopt);
    d.setInteger("serverUnixTime", 1797328800);
    d.setText("savedDate", "20261215");
    d.setBoolean("flag", true);
    d.setText("knownApps", ";Minecraft:Games");
  }
  FileDefaults d(file);
  EXPECT_EQ(d.integer("serverUnixTime"), 1797328800);
  EXPECT_EQ(d.integer("savedDate"), 20261215);
  EXPECT_EQ(d.text("savedDate"), "20261215");
  EXPECT_EQ(d.boolean("flag"), true);
  EXPECT_EQ(d.integer("knownApps"), std::nullopt);
  d.remove("flag");
  EXPECT_EQ(d.boolean("flag"), std::nullopt);
}

TEST(FileDefaults, ThreeThreadsWritingTogetherLoseNothing) {
  testing::SandboxRoot sandbox;
  FileDefaults d(sandbox.layout().defaultsFile("com.quorvel.Wardend"));
  auto writer = [&d](const std::string& key) {
    for (int i = 1; i <= 100; ++i) d.setInteger(key, i);
  };
  std::thread a(writer, "taskChecker"), b(writer, "serverUnixTime"), c(writer, "intradayUsageTime");
  a.join();
  b.join();
  c.join();
  for (const char* key : {"taskChecker", "serverUnixTime", "intradayUsageTime"}) {
    EXPECT_EQ(d.integer(key), 100) << key;
  }
}

TEST(FileDefaults, ACorruptFileReadsAsEmptyAndIsReplacedOnWrite) {
  testing::SandboxRoot sandbox;
  sandbox.write("/Library/Preferences/x.json", "{not json");
  FileDefaults d(sandbox.layout().defaultsFile("x"));
  EXPECT_EQ(d.integer("a"), std::nullopt);
  d.setInteger("a", 1);
  EXPECT_EQ(d.integer("a"), 1);
}

TEST(ParseHIDIdleSeconds, ReadsNanosecondsFromIoregOutput) {
  const std::string out =
      "+-o IOHIDSystem  <class IOHIDSystem, id 0x100000478, registered>\n"
      "    {\n"
      "      \"HIDIdleTime\" = 120500000000\n"
      "      \"HIDParameters\" = {\"HIDIdleTime\"=0}\n"
      "    }\n";
  EXPECT_DOUBLE_EQ(parseHIDIdleSeconds(out).value(), 120.5);
  EXPECT_EQ(parseHIDIdleSeconds("no such line"), std::nullopt);
  EXPECT_EQ(parseHIDIdleSeconds("\"HIDIdleTime\" = x"), std::nullopt);
}

}  // namespace
}  // namespace tg
