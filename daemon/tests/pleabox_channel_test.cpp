#include "daemon/pleabox_channel.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

using tg::daemon::isPleaboxRunning;
using tg::daemon::openPleabox;
using tg::daemon::takeChildAnswer;
using tg::daemon::tellChild;
using tg::daemon::writeDialogFile;
namespace messages = tg::daemon::messages;

constexpr const char* kForDialog = "/Library/Application Support/Tallyguard/Messages/forDialog.txt";
constexpr const char* kYes = "/Library/Application Support/Tallyguard/Messages/yes.txt";
constexpr const char* kMessagesFolder = "/Library/Application Support/Tallyguard/Messages";

class PleaboxChannel : public ::testing::Test {
 protected:
  PleaboxChannel() { h.ts.sandbox.makeFolder(kMessagesFolder); }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(h.ts.sandbox.path(kMessagesFolder))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  Harness h;
};

TEST_F(PleaboxChannel, GameoverCarriesTheDeviceNumberWithoutATrailingLineFeed) {
  writeDialogFile(h.w, messages::gameover(42));
  EXPECT_EQ(h.ts.sandbox.read(kForDialog), "gameover\n42");
  EXPECT_TRUE(h.ts.console.printed(h.ts.sandbox.path(kForDialog).string()));
  struct stat info {};
  ASSERT_EQ(::stat(h.ts.sandbox.path(kForDialog).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "Pleabox, running as the child, reads it";
}

TEST_F(PleaboxChannel, EachMessageReplacesTheFileAsAWhole) {
  writeDialogFile(h.w, messages::breaktime("03:15 PM"));
  writeDialogFile(h.w, std::string(messages::kAllowed));
  EXPECT_EQ(h.ts.sandbox.read(kForDialog), "allowed");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"forDialog.txt"}) << "no temporary left";
  writeDialogFile(h.w, "überzeit ✓");
  EXPECT_EQ(h.ts.sandbox.read(kForDialog), "überzeit ✓");
}

TEST_F(PleaboxChannel, ALinkInPlaceOfTheFileIsReplacedNotFollowed) {
  const auto target = h.ts.sandbox.path("/etc/victim");
  h.ts.sandbox.write("/etc/victim", "keep");
  std::filesystem::create_symlink(target, h.ts.sandbox.path(kForDialog));
  writeDialogFile(h.w, "screentime");
  EXPECT_EQ(h.ts.sandbox.read("/etc/victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(h.ts.sandbox.path(kForDialog)));
  EXPECT_EQ(h.ts.sandbox.read(kForDialog), "screentime");
}

TEST(PleaboxChannelFailure, AMessageThatCannotBeWrittenIsPrintedNeverAnAlert) {
  Harness h;  // no install folder
  writeDialogFile(h.w, "timeout");
  EXPECT_TRUE(h.ts.desktop.alerts().empty()) << "an alert would hold the pass until dismissed";
  EXPECT_EQ(h.ts.console.lines().back(), "Cannot write " + h.ts.sandbox.path(kForDialog).string() +
                                             ": No such file or directory");
  EXPECT_FALSE(h.ts.sandbox.exists(kForDialog));
}

// What the child's session may put at the two names of the drop folder: each is cleared without
// being followed, the message is written, and only a file as Pleabox makes it is an answer.
TEST_F(PleaboxChannel, WhateverIsPlantedAtTheTwoNamesIsClearedNeverObeyed) {
  namespace fs = std::filesystem;
  const fs::path outside = h.ts.sandbox.path("/etc/outside");
  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Plant> plants = {
      {"a folder with contents",
       [&](const fs::path& at) {
         fs::create_directories(at / "deeper");
         std::ofstream(at / "deeper" / "file") << "x";
         fs::create_directory_symlink(fs::path(outside).parent_path(), at / "link");
       }},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a hard link to a file", [&](const fs::path& at) { fs::create_hard_link(outside, at); }},
  };
  const fs::path message = h.ts.sandbox.path(kForDialog);
  const fs::path answer = h.ts.sandbox.path(kYes);
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    h.ts.sandbox.write("/etc/outside", "keep");
    fs::remove(message);
    plant.make(message);
    writeDialogFile(h.w, "killtabs");
    EXPECT_EQ(h.ts.sandbox.read(kForDialog), "killtabs");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(message)));

    plant.make(answer);
    EXPECT_FALSE(takeChildAnswer(h.w)) << "no answer of the child's";
    EXPECT_FALSE(fs::exists(fs::symlink_status(answer))) << "the name is cleared";
    EXPECT_EQ(h.ts.sandbox.read("/etc/outside"), "keep");
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(h.ts.desktop.alerts().empty());
  }
  // Pleabox's own answer: a new empty file.
  std::ofstream(answer).close();
  EXPECT_TRUE(takeChildAnswer(h.w));
  EXPECT_FALSE(fs::exists(answer));
  EXPECT_FALSE(takeChildAnswer(h.w)) << "taken once";
}

TEST_F(PleaboxChannel, OpenPleaboxStartsItInTheBackgroundWithTheEscapedPath) {
  tellChild(h.w, "monitoroff");
  EXPECT_EQ(h.ts.sandbox.read(kForDialog), "monitoroff");
  EXPECT_EQ(h.tasks, std::vector<std::string>{"openPleabox"});
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{0.01});
  const auto calls = h.ts.commands.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, tg::testing::FakeCommands::Kind::ShellQuietly);
  EXPECT_EQ(calls[0].text, "open " + tg::escapeForShell(h.ts.sandbox.root().string()) +
                               "/Library/Application\\ Support/Tallyguard/Pleabox.app");
}

TEST(PleaboxChannelPriority, TheStartingThreadRunsAtTheHighestPriorityForTheTaskOnly) {
  // A thread of its own, so that the test's own thread keeps its priority whatever happens.
  int before = 0, during = 0, after = 0;
  std::thread([&] {
    const auto self = static_cast<id_t>(::gettid());
    before = ::getpriority(PRIO_PROCESS, self);
    {
      const tg::daemon::ScopedHighestPriority raised;
      during = ::getpriority(PRIO_PROCESS, self);
    }
    after = ::getpriority(PRIO_PROCESS, self);
  }).join();
  EXPECT_EQ(after, before);
  if (::geteuid() != 0) GTEST_SKIP() << "only root may raise a priority, as the daemon does";
  EXPECT_EQ(during, tg::daemon::ScopedHighestPriority::kHighestNice);
}

TEST(PleaboxChannelScript, IsPleaboxRunningAsksThePleaboxScript) {
  const std::string script =
      "set appName to \"Pleabox\"\nif application appName is running\nreturn \"Running\"\n"
      "else\nreturn \"Not running\"\nend if";
  Harness h;
  h.ts.commands.answerScriptOnce(script, tg::testing::FakeCommands::ok(" Running\n"));
  h.ts.commands.answerScriptOnce(script, tg::testing::FakeCommands::ok("Not running"));
  h.ts.commands.answerScriptOnce(script, tg::testing::FakeCommands::runtimeError("{-600}"));
  EXPECT_EQ(isPleaboxRunning(h.w), "Running");
  EXPECT_EQ(isPleaboxRunning(h.w), "Not running");
  EXPECT_EQ(isPleaboxRunning(h.w), "");
  EXPECT_EQ(h.ts.console.lines().back(), "Error: {-600}");
}

}  // namespace
}  // namespace tg::daemon::testing
