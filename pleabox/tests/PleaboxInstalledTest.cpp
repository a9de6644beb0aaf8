// The built Pleabox.app installed by the installer and started by "open" in a simulated Mac, as
// the daemon starts it: the running check sees it, it shows the message, ends by itself on the
// scaled time and carries the name killall looks for; the scripted child stays selectable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/layout.h"
#include "common/platform/scripts.h"
#include "sim/testing/simulated_mac.h"

namespace {

namespace fs = std::filesystem;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;

std::string pleaboxRunning() {
  return runCommand("osascript -e " + quoted(tg::scripts::isPleaboxRunning())).out;
}

// Installs the built Pleabox with small stand-ins for the other components.
void installInto(const SimulatedMac& mac) {
  const fs::path standins = mac.path("/private/tmp/standins");
  fs::create_directories(standins);
  for (const char* name : {"Wardend", "Wardkeep", "Tallyguard"}) {
    std::ofstream(standins / name) << "#!/bin/sh\nexit 0\n";
    fs::permissions(standins / name, fs::perms::owner_all);
  }
  const auto installed = runCommand(quoted(INSTALL_INTO) + " " + quoted(mac.root().string()) +
                                    " --wardend " + quoted((standins / "Wardend").string()) +
                                    " --wardkeep " + quoted((standins / "Wardkeep").string()) +
                                    " --tallyguard " + quoted((standins / "Tallyguard").string()) +
                                    " --pleabox " + quoted(PLEABOX_BUNDLE));
  ASSERT_EQ(installed.status, 0) << installed.err;
}

class PleaboxInstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installer hands every component to root";
    // The simulated Mac's screen is never looked at.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  void writeMessage(const SimulatedMac& mac, const std::string& text) {
    std::ofstream(mac.path(std::string(tg::paths::kForDialog))) << text;
  }
  void open(const SimulatedMac& mac) {
    const auto opened = runCommand(
        "open " + tg::escapeForShell(mac.path(std::string(tg::paths::kPleabox)).string()));
    ASSERT_EQ(opened.status, 0) << opened.err;
  }
};

TEST_F(PleaboxInstalledTest, ShowsTheMessageAndEndsByItselfOnTheScaledTime) {
  // 85 seconds are 0.85 seconds here.
  SimulatedMac mac("0.01");
  installInto(mac);
  const fs::path bundle = mac.path(std::string(tg::paths::kPleabox));
  ASSERT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/Pleabox"));
  EXPECT_NE(readWholeFile(bundle / "Contents/Info.plist").find("com.quorvel.Pleabox"),
            std::string::npos);

  writeMessage(mac, "breaktime\n03:15 PM");
  open(mac);
  const fs::path log = mac.root() / ".macsim/Pleabox.log";
  EXPECT_TRUE(eventually(
      [&] { return readWholeFile(log).find("Showing breaktime") != std::string::npos; }, 10.0))
      << readWholeFile(log);
  EXPECT_TRUE(eventually([&] { return pleaboxRunning() == "Not running\n"; }, 10.0))
      << readWholeFile(log);
  EXPECT_NE(readWholeFile(log).find("No answer in time"), std::string::npos);
  EXPECT_FALSE(fs::exists(mac.path(std::string(tg::paths::kYes))));
}

TEST_F(PleaboxInstalledTest, ANextMessageReachesTheOpenWindowWhichKillallWouldFind) {
  SimulatedMac mac;
  installInto(mac);
  writeMessage(mac, "killtabs");
  open(mac);
  ASSERT_TRUE(eventually([&] { return pleaboxRunning() == "Running\n"; }, 10.0));
  const fs::path log = mac.root() / ".macsim/Pleabox.log";
  ASSERT_TRUE(eventually(
      [&] { return readWholeFile(log).find("Showing killtabs") != std::string::npos; }, 10.0));

  // The daemon's next message while the window is open: the file replaced through a rename,
  // then open, which only brings the running Pleabox to the front.
  const fs::path message = mac.path(std::string(tg::paths::kForDialog));
  std::ofstream(message.string() + ".new") << "gameover\n42";
  fs::rename(message.string() + ".new", message);
  open(mac);
  EXPECT_TRUE(eventually([&] {
    return readWholeFile(log).find("Showing gameover") != std::string::npos;
  })) << readWholeFile(log);
  EXPECT_EQ(pleaboxRunning(), "Running\n");
  // The daemon ends the watch with "killall -9 Pleabox", which matches the process name. The
  // test ends only this Mac's copy: killall would reach every Pleabox on this machine.
  const auto pid = runCommand("pgrep -f " + quoted(mac.root().string() + "/.*Pleabox.app/"));
  ASSERT_EQ(pid.status, 0);
  EXPECT_EQ(readWholeFile("/proc/" + pid.out.substr(0, pid.out.find('\n')) + "/comm"), "Pleabox\n");
  EXPECT_EQ(runCommand("macsim quit-all").status, 0);
  EXPECT_TRUE(eventually([&] { return pleaboxRunning() == "Not running\n"; }));
  EXPECT_FALSE(fs::exists(mac.path(std::string(tg::paths::kYes))));
}

TEST_F(PleaboxInstalledTest, TheScriptedChildStaysSelectableForAnsweringTests) {
  SimulatedMac mac;
  installInto(mac);
  mac.macsim("pleabox ask 0");
  writeMessage(mac, "gameover\n42");
  open(mac);
  ASSERT_TRUE(eventually([&] { return mac.countEvents("Pleabox", {"closed"}) == 1; }, 10.0));
  EXPECT_EQ(mac.countEvents("Pleabox", {"asked"}), 1u);
  EXPECT_TRUE(fs::exists(mac.path(std::string(tg::paths::kYes))));
}

}  // namespace
