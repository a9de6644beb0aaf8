#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "common/json_fields.h"
#include "common/platform/clock.h"
#include "common/platform/defaults.h"
#include "common/platform/desktop.h"
#include "common/testing/fakes.h"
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
  // A hundred seconds last a tenth of a second; the bound only tells a scaled sleep from an
  // unscaled one, so a busy machine cannot make it fail.
  SystemClock clock(0.001);
  const double before = clock.now();
  const auto realStart = std::chrono::steady_clock::now();
  clock.sleepFor(100.0);
  const double realElapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
  EXPECT_LT(realElapsed, 50.0);
  EXPECT_GE(clock.now() - before, 100.0);
}

TEST(FileDefaults, KeepsValuesAcrossInstancesAndReadsTextAsNumber) {
  testing::SandboxRoot sandbox;
  const auto file = sandbox.layout().defaultsFile("com.quorvel.Wardend");
  {
    FileDefaults d(file);
    EXPECT_EQ(d.integer("serverUnixTime"), std::nullopt);
    EXPECT_TRUE(d.setInteger("serverUnixTime", 1797328800).ok());
    EXPECT_TRUE(d.setText("savedDate", "20261215").ok());
    EXPECT_TRUE(d.setBoolean("flag", true).ok());
    EXPECT_TRUE(d.setText("knownApps", ";Minecraft:Games").ok());
  }
  FileDefaults d(file);
  EXPECT_EQ(d.integer("serverUnixTime"), 1797328800);
  EXPECT_EQ(d.integer("savedDate"), 20261215);
  EXPECT_EQ(d.text("savedDate"), "20261215");
  EXPECT_EQ(d.boolean("flag"), true);
  EXPECT_EQ(d.integer("knownApps"), std::nullopt);
  EXPECT_TRUE(d.remove("flag").ok());
  EXPECT_EQ(d.boolean("flag"), std::nullopt);
}

TEST(FileDefaults, ThreeThreadsWritingTogetherLoseNothing) {
  testing::SandboxRoot sandbox;
  FileDefaults d(sandbox.layout().defaultsFile("com.quorvel.Wardend"));
  auto writer = [&d](const std::string& key) {
    for (int i = 1; i <= 100; ++i) EXPECT_TRUE(d.setInteger(key, i).ok());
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
  // Not JSON, and JSON larger than a defaults file may be (it is not read beyond the bound).
  const std::string oversized =
      "{\"a\": 7, \"pad\": \"" + std::string(json::kMaxTextBytes, 'x') + "\"}";
  for (const std::string& text : {std::string("{not json"), oversized}) {
    testing::SandboxRoot sandbox;
    sandbox.write("/Library/Preferences/x.json", text);
    FileDefaults d(sandbox.layout().defaultsFile("x"));
    EXPECT_EQ(d.integer("a"), std::nullopt);
    EXPECT_TRUE(d.setInteger("a", 1).ok());
    EXPECT_EQ(d.integer("a"), 1);
    EXPECT_EQ(FileDefaults(sandbox.layout().defaultsFile("x")).integer("a"), 1);
  }
}

// Two instances on one file stand for two processes: each keeps its own parsed copy.
TEST(FileDefaults, EveryChangeOfAnotherProcessIsSeenAtOnce) {
  testing::SandboxRoot sandbox;
  const auto file = sandbox.layout().defaultsFile("com.quorvel.Wardend");
  FileDefaults reader(file);
  FileDefaults writer(file);
  // Values of one size, written faster than the file system's time stamps tick and through
  // files whose inode numbers are soon used again.
  for (int i = 10; i <= 99; ++i) {
    ASSERT_TRUE(writer.setInteger("serverUnixTime", i).ok());
    ASSERT_EQ(reader.integer("serverUnixTime"), i);
  }
  ASSERT_TRUE(writer.remove("serverUnixTime").ok());
  EXPECT_EQ(reader.integer("serverUnixTime"), std::nullopt);
  std::filesystem::remove(file);
  EXPECT_EQ(writer.integer("serverUnixTime"), std::nullopt);
}

TEST(FileDefaults, ARewriteInPlaceWithTheSameSizeAndTimeStampIsSeen) {
  testing::SandboxRoot sandbox;
  const auto file = sandbox.layout().defaultsFile("x");
  const auto rewriteKeepingTheTimeStamp = [&](const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::ofstream(file, std::ios::trunc) << text;
    // The same inode, size and modification time: only the bytes differ.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  sandbox.write("/Library/Preferences/x.json", R"({"a":1})");
  FileDefaults d(file);
  EXPECT_EQ(d.integer("a"), 1);
  rewriteKeepingTheTimeStamp(R"({"a":2})");
  EXPECT_EQ(d.integer("a"), 2);
  // After a write of its own as well.
  ASSERT_TRUE(d.setInteger("a", 3).ok());
  rewriteKeepingTheTimeStamp(R"({"a":4})");
  EXPECT_EQ(d.integer("a"), 4);
}

TEST(FileDefaults, AWriteKeepsTheOtherKeysAnotherProcessStored) {
  testing::SandboxRoot sandbox;
  const auto file = sandbox.layout().defaultsFile("com.quorvel.Wardend");
  FileDefaults one(file);
  FileDefaults two(file);
  ASSERT_TRUE(one.setInteger("a", 1).ok());
  ASSERT_TRUE(two.setInteger("b", 2).ok());
  ASSERT_TRUE(one.setInteger("c", 3).ok());
  ASSERT_TRUE(two.remove("a").ok());
  ASSERT_TRUE(one.setInteger("d", 4).ok());
  FileDefaults fresh(file);
  EXPECT_EQ(fresh.integer("a"), std::nullopt);
  EXPECT_EQ(fresh.integer("b"), 2);
  EXPECT_EQ(fresh.integer("c"), 3);
  EXPECT_EQ(fresh.integer("d"), 4);
}

TEST(FileDefaults, OnlyAChangedValueIsWritten) {
  testing::SandboxRoot sandbox;
  const auto file = sandbox.layout().defaultsFile("com.quorvel.Wardend");
  const auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  FileDefaults d(file);
  ASSERT_TRUE(d.setBoolean("taskChecker", true).ok());
  const auto written = inode();
  ASSERT_TRUE(d.setBoolean("taskChecker", true).ok());
  ASSERT_TRUE(d.remove("absent").ok());
  EXPECT_EQ(inode(), written) << "the same value is not written again";
  EXPECT_EQ(FileDefaults(file).boolean("taskChecker"), true);

  // The same value of another kind is a change.
  ASSERT_TRUE(d.setInteger("taskChecker", 1).ok());
  EXPECT_NE(inode(), written);
  EXPECT_EQ(FileDefaults(file).text("taskChecker"), "1");

  // Compared with the file as it is now, not as this instance wrote it.
  FileDefaults other(file);
  ASSERT_TRUE(other.setInteger("taskChecker", 0).ok());
  ASSERT_TRUE(d.setInteger("taskChecker", 1).ok());
  EXPECT_EQ(FileDefaults(file).integer("taskChecker"), 1);
}

// The names in the folder other than `kept`: temporary files left behind.
std::vector<std::string> othersIn(const std::filesystem::path& folder, const std::string& kept) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != kept) names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(FileDefaults, AStoreThatCannotBeWrittenSaysWhyAndChangesNothing) {
  testing::SandboxRoot sandbox;
  {
    // The folder's name is taken by a file: the temporary file cannot be made.
    sandbox.write("/Library/Preferences/blocked", "");
    const auto file = sandbox.path("/Library/Preferences/blocked/x.json");
    FileDefaults d(file);
    const Status write = d.setInteger("serverUnixTime", 5);
    EXPECT_FALSE(write.ok());
    EXPECT_NE(write.error().find("serverUnixTime"), std::string::npos) << write.error();
    EXPECT_NE(write.error().find(file.string()), std::string::npos) << write.error();
    EXPECT_NE(write.error().find("Not a directory"), std::string::npos) << write.error();
    EXPECT_EQ(d.integer("serverUnixTime"), std::nullopt);
  }
  {
    // The file's name is taken by a folder: the rename fails and the temporary file goes.
    sandbox.makeFolder("/Library/Preferences/y.json/inside");
    FileDefaults d(sandbox.layout().defaultsFile("y"));
    const Status write = d.setBoolean("taskChecker", true);
    EXPECT_FALSE(write.ok());
    EXPECT_NE(write.error().find("taskChecker"), std::string::npos) << write.error();
    EXPECT_NE(write.error().find("Is a directory"), std::string::npos) << write.error();
    EXPECT_EQ(d.boolean("taskChecker"), std::nullopt);
    EXPECT_EQ(othersIn(sandbox.path("/Library/Preferences"), "y.json"),
              (std::vector<std::string>{"blocked"}));
  }
}

TEST(FileDefaults, AStoreInAReadOnlyFolderKeepsTheOldValue) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder all the same";
  testing::SandboxRoot sandbox;
  const auto folder = sandbox.path("/Library/Preferences");
  const auto file = sandbox.layout().defaultsFile("com.quorvel.Wardend");
  FileDefaults d(file);
  ASSERT_TRUE(d.setInteger("serverUnixTime", 1000).ok());
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const Status write = d.setInteger("serverUnixTime", 1002);
  const Status removal = d.remove("serverUnixTime");
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_FALSE(write.ok());
  EXPECT_NE(write.error().find("Permission denied"), std::string::npos) << write.error();
  EXPECT_FALSE(removal.ok());
  EXPECT_EQ(d.integer("serverUnixTime"), 1000);
  EXPECT_EQ(FileDefaults(file).integer("serverUnixTime"), 1000);
  EXPECT_EQ(othersIn(folder, file.filename().string()), std::vector<std::string>{});
}

// A deferred change and the file as another process reads it.
class DeferredDefaults : public ::testing::Test {
 protected:
  // The value in the file, as a fresh instance (another process) reads it.
  std::optional<std::int64_t> inFile(const std::string& key) {
    return FileDefaults(file).integer(key);
  }
  [[nodiscard]] Status defer(std::int64_t value) {
    return d.setIntegerDeferred("serverUnixTime", value, {clock, 10});
  }

  testing::SandboxRoot sandbox;
  std::filesystem::path file = sandbox.layout().defaultsFile("com.quorvel.Wardend");
  testing::FakeClock clock;
  FileDefaults d{file};
};

TEST_F(DeferredDefaults, IsSeenAtOnceAndWrittenWithTheNextChangeWritten) {
  ASSERT_TRUE(d.setInteger("serverUnixTime", 1000).ok());
  ASSERT_TRUE(d.setBoolean("taskChecker", true).ok());
  ASSERT_TRUE(defer(1002).ok());
  ASSERT_TRUE(defer(1004).ok());
  EXPECT_EQ(d.integer("serverUnixTime"), 1004);
  EXPECT_EQ(d.text("serverUnixTime"), "1004");
  EXPECT_EQ(inFile("serverUnixTime"), 1000);

  // A change that writes nothing leaves it deferred.
  ASSERT_TRUE(d.setBoolean("taskChecker", true).ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1000);

  ASSERT_TRUE(d.setBoolean("taskChecker", false).ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1004);
  EXPECT_EQ(FileDefaults(file).boolean("taskChecker"), false);
  EXPECT_EQ(d.integer("serverUnixTime"), 1004);

  // A change of the key itself replaces the deferred one, whether it writes or not.
  ASSERT_TRUE(defer(1006).ok());
  ASSERT_TRUE(d.setInteger("serverUnixTime", 1004).ok());
  EXPECT_EQ(d.integer("serverUnixTime"), 1004);
  ASSERT_TRUE(d.flushDeferred().ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1004);
  ASSERT_TRUE(defer(1008).ok());
  ASSERT_TRUE(d.setInteger("serverUnixTime", 5000).ok());
  ASSERT_TRUE(d.flushDeferred().ok());
  EXPECT_EQ(inFile("serverUnixTime"), 5000);
  EXPECT_EQ(d.integer("serverUnixTime"), 5000);
}

TEST_F(DeferredDefaults, IsWrittenOnceTheLimitHasPassedOnTheClock) {
  ASSERT_TRUE(d.setInteger("serverUnixTime", 1000).ok());
  ASSERT_TRUE(defer(1002).ok());
  clock.advance(9.5);
  ASSERT_TRUE(defer(1004).ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1000) << "9.5 seconds after the first deferred change";
  clock.advance(0.5);
  ASSERT_TRUE(defer(1006).ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1006) << "10 seconds after it";

  // The next wait counts from the first change deferred after that write.
  clock.advance(5);
  ASSERT_TRUE(defer(1008).ok());
  clock.advance(9);
  ASSERT_TRUE(defer(1010).ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1006);
  clock.advance(1);
  ASSERT_TRUE(defer(1012).ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1012);
}

TEST_F(DeferredDefaults, ARereadAfterAnotherProcessWroteKeepsIt) {
  ASSERT_TRUE(d.setInteger("serverUnixTime", 1000).ok());
  ASSERT_TRUE(defer(1002).ok());
  FileDefaults other(file);
  ASSERT_TRUE(other.setInteger("intradayUsageTime", 60).ok());
  EXPECT_EQ(d.integer("intradayUsageTime"), 60) << "the file was read again";
  EXPECT_EQ(d.integer("serverUnixTime"), 1002);
  // A rewrite in place, parsed afresh, as well.
  std::ofstream(file, std::ios::trunc) << R"({"serverUnixTime":7,"intradayUsageTime":120})";
  EXPECT_EQ(d.integer("intradayUsageTime"), 120);
  EXPECT_EQ(d.integer("serverUnixTime"), 1002);

  ASSERT_TRUE(d.flushDeferred().ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1002);
  EXPECT_EQ(inFile("intradayUsageTime"), 120);
}

TEST_F(DeferredDefaults, AFailedWriteKeepsItDeferredAndSaysWhy) {
  ASSERT_TRUE(d.setInteger("serverUnixTime", 1000).ok());
  ASSERT_TRUE(defer(1002).ok());
  // The file's name is taken by a folder: the rename fails.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  clock.advance(10);
  const Status due = defer(1004);
  EXPECT_FALSE(due.ok());
  EXPECT_NE(due.error().find("Could not store serverUnixTime in " + file.string()),
            std::string::npos)
      << due.error();
  EXPECT_NE(due.error().find("Is a directory"), std::string::npos) << due.error();
  EXPECT_EQ(d.integer("serverUnixTime"), 1004);

  // So is a write of another key, and a flush; the deferred value stays.
  const Status other = d.setBoolean("taskChecker", true);
  EXPECT_FALSE(other.ok());
  EXPECT_NE(other.error().find("Could not store taskChecker in "), std::string::npos)
      << other.error();
  EXPECT_FALSE(d.flushDeferred().ok());
  EXPECT_EQ(d.integer("serverUnixTime"), 1004);
  EXPECT_EQ(d.boolean("taskChecker"), std::nullopt);

  // Every deferred change tries again until a write succeeds.
  std::filesystem::remove(file);
  ASSERT_TRUE(defer(1006).ok());
  EXPECT_EQ(inFile("serverUnixTime"), 1006);
}

TEST_F(DeferredDefaults, ThreadsDeferringWritingAndReadingTogetherLoseNothing) {
  std::thread ticker([&] {
    for (int i = 1; i <= 300; ++i) {
      clock.advance(1);
      EXPECT_TRUE(defer(i).ok());
    }
  });
  std::thread loop([&] {
    for (int i = 1; i <= 100; ++i) EXPECT_TRUE(d.setInteger("taskChecker", i).ok());
  });
  std::thread reader([&] {
    std::int64_t last = 0;
    for (int i = 0; i < 300; ++i) {
      const std::int64_t now = d.integer("serverUnixTime").value_or(0);
      EXPECT_GE(now, last) << "a deferred value seen is never taken back";
      last = now;
    }
  });
  ticker.join();
  loop.join();
  reader.join();
  ASSERT_TRUE(d.flushDeferred().ok());
  EXPECT_EQ(inFile("serverUnixTime"), 300);
  EXPECT_EQ(inFile("taskChecker"), 100);
}

// The wait of deferred changes, which FileDefaults and its fake share: from the first change
// deferred, and again from now when the clock went back.
TEST(DeferredWriteDue, CountsFromTheFirstChangeDeferredAndRestartsWhenTheClockGoesBack) {
  testing::FakeClock clock(0, 100);
  const DeferLimit limit{clock, 10};
  std::optional<double> since;
  EXPECT_FALSE(deferredWriteDue(true, since, limit));
  EXPECT_EQ(since, 100);
  clock.setUptime(109.5);
  EXPECT_FALSE(deferredWriteDue(true, since, limit));
  clock.setUptime(110);
  EXPECT_TRUE(deferredWriteDue(true, since, limit));
  EXPECT_EQ(since, 100) << "kept until the changes are written";

  clock.setUptime(50);  // the clock went back
  EXPECT_FALSE(deferredWriteDue(true, since, limit));
  EXPECT_EQ(since, 50);
  clock.setUptime(60);
  EXPECT_TRUE(deferredWriteDue(true, since, limit));

  EXPECT_FALSE(deferredWriteDue(false, since, limit)) << "nothing deferred, nothing due";
  EXPECT_EQ(since, std::nullopt);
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
