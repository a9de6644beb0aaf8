// Tampering with a whole installation on a simulated Mac, every program real. Someone with root's
// rights deletes the daemon, a block list, the job definition and the setup application, cuts a
// category out of the hosts file, kills the daemon and starts a second one by hand: Wardend
// puts the components back from its backup and tells the service, the hosts file is blocked
// again, and Wardkeep keeps exactly one daemon running. The child's own login session, an
// unprivileged user of the Mac, can put nothing into the install folder (no marker of a new
// installation, no daemon or block list of its own, no second name of a root file), and what it
// puts into the message drop folder, second names of root files whose other name root replaces
// included, is never moved, run or believed; it cannot end the daemon or replace the watchdog; a
// link planted as the daemon's message file is replaced, not followed. A component's name is
// never free while it is repaired, and when the disk is full the component in place stays. A
// flood of connections the child holds from the Mac's address neither stops the daemon ending a
// game nor keeps the parent's page and the Mac's reports from the service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/request_signature.h"
#include "common/time_zone.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::quoted;
using tg::system_test::ChildProcess;
using tg::system_test::countLines;
using tg::system_test::countOccurrences;
using tg::system_test::failedWardkeepPasses;
using tg::system_test::kJobDefinition;
using tg::system_test::kSupport;
using tg::system_test::wardendProcesses;

// The simulated Mac and the service both run fifty times faster than real time.
constexpr const char* kTimeScale = "0.02";
// The line by which the daemon knows that the games list is in the hosts file.
constexpr const char* kGamesMarkerLine = "127.0.0.1 www.miniclip.com";

class TamperingTest : public tg::system_test::SystemTest {
 protected:
  // The parent binds the Mac's device key to it, as the setup application does: from then on
  // only requests proven by that key count as the Mac's.
  void bindDeviceKey() {
    const std::string publicKey = readWholeFile(mac_->path("/etc/TGDeviceKey/device.pub"));
    ASSERT_EQ(publicKey.size(), 65u);
    const json bound =
        tg::system_test::registerMac(*connection_, userId_, token_, uuid_, publicKey.substr(0, 64));
    ASSERT_EQ(bound.value("status", ""), "success") << bound.dump();
  }

  // The service, the Mac registered and installed, the job loaded with the setup application
  // already closed, and Wardend running and reporting with the adult list blocked.
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startService(kTimeScale, serviceOptions_));
    ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(registerThisMac());
    mac_->macsim("sound on");  // the child is at the Mac: every pass reports usage
    stockHosts_ = readWholeFile(mac_->path("/etc/hosts"));
    ASSERT_NO_FATAL_FAILURE(install());
    // A Mac's root folder is open to every user.
    fs::permissions(mac_->root(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    ASSERT_NO_FATAL_FAILURE(bootMacWithScript(std::string("launchctl load \"$TALLYGUARD_ROOT") +
                                              kJobDefinition + "\"\nexec sleep 600\n"));
    ASSERT_TRUE(eventually([&] { return hosts().rfind(stockHosts_ + adultEntries(), 0) == 0; }, 30))
        << macLog();
    ASSERT_TRUE(eventually([&] { return wardendProcesses(mac_->root()).size() == 1; }, 30))
        << macLog();
    ASSERT_TRUE(eventually([&] { return deviceView()["data"]["lastReport"].is_number(); }, 30))
        << macLog();
  }

  std::string hosts() const { return readWholeFile(mac_->path("/etc/hosts")); }

  // Runs the shell command inside the Mac as root, in its mount namespace: what it mounts there
  // only the Mac's programs see.
  tg::sim::testing::CommandResult runInMac(const std::string& command) const {
    return tg::sim::testing::runCommand("nsenter --target " + std::to_string(init_.value_or(0)) +
                                        " --pid --mount -- /bin/sh -c " + quoted(command));
  }

  // Lines of the job's log that say the installed watchdog is replaced.
  std::size_t watchdogReplacements() const {
    return countLines(macLog(), "Replacing " + mac_->path(kSupport).string() +
                                    "/Wardkeep: it must belong to root and be writable by root "
                                    "only");
  }

  // Usage reports the service has answered so far.
  std::size_t reports() const {
    return countOccurrences(service_->output(),
                            "POST /wp-content/plugins/tgdb/PCMonitorInfo.php 200 success");
  }

  std::string stockHosts_;
  // Further command-line options of tgservice.
  std::vector<std::string> serviceOptions_;
};

TEST_F(TamperingTest, DeletionsKillingsAndASecondDaemonAreRepairedAndReported) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  // The permission status the parent's view shows; -1 when there is no answer.
  const auto permissionStatus = [&] {
    const json view = deviceView();
    if (!view.is_object() || !view.contains("data")) return -1;
    return view["data"].value("permissionStatus", -1);
  };
  EXPECT_EQ(permissionStatus(), 0);

  // A category line cut out of the hosts file while games are blocked comes back.
  ASSERT_EQ(setPolicy({{"mainswitch_gaming", true}}).value("status", ""), "success");
  ASSERT_TRUE(eventually([&] { return countLines(hosts(), kGamesMarkerLine) == 1; }, 30))
      << macLog();
  ASSERT_NO_FATAL_FAILURE(waitForPasses(2));
  const std::string blocked = hosts();
  std::string cut;
  for (const auto& line : tg::splitAtNewlines(blocked))
    if (line != kGamesMarkerLine) cut += line + "\n";
  std::ofstream(mac.path("/etc/hosts"), std::ios::trunc) << cut;
  ASSERT_EQ(countLines(hosts(), kGamesMarkerLine), 0u);
  EXPECT_TRUE(eventually([&] { return hosts() == blocked; }, 30)) << hosts();

  // Four components deleted at once, between two passes of the daemon (it is held still
  // meanwhile). The setup application's backup copy is put aside as well, so that one
  // component stays missing until the test brings the copy back: the service then keeps what
  // the daemon reported.
  const std::vector<pid_t> daemons = wardendProcesses(mac.root());
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t daemon = daemons[0];
  const std::string jobDefinition = readWholeFile(mac.path(kJobDefinition));
  const std::size_t jobLoads =
      mac.countEvents("launchctl", {"load", mac.path(kJobDefinition).string()});
  const fs::path asideApp = work_.path() / "Tallyguard.app";
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  fs::remove(mac.path("/etc/Wardend"));
  fs::remove(mac.path("/etc/gdomains.txt"));
  fs::remove(mac.path(kJobDefinition));
  fs::remove_all(mac.path("/Applications/Tallyguard.app"));
  fs::rename(mac.path("/etc/TGBackup/Tallyguard.app"), asideApp);
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);

  // Everything with a backup copy is back, the job is loaded again, and the service learns
  // that components were missing: the daemon reports all three groups (setup application 1,
  // block list 2, daemon and job 4).
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(mac.path("/etc/Wardend")) && fs::exists(mac.path("/etc/gdomains.txt")) &&
               fs::exists(mac.path(kJobDefinition));
      },
      30))
      << macLog();
  EXPECT_EQ(readWholeFile(mac.path("/etc/Wardend")), readWholeFile(WARDEND_PATH));
  EXPECT_EQ(readWholeFile(mac.path("/etc/gdomains.txt")),
            readWholeFile(fs::path(PACKAGING_DIR) / "gdomains.txt"));
  EXPECT_EQ(readWholeFile(mac.path(kJobDefinition)), jobDefinition);
  EXPECT_TRUE(eventually(
      [&] {
        return mac.countEvents("launchctl", {"load", mac.path(kJobDefinition).string()}) > jobLoads;
      },
      30));
  // The report comes later in the pass than the repairs: waited for, not looked for once.
  EXPECT_TRUE(
      eventually([&] { return macLog().find("\"permissionStatus\":7") != std::string::npos; }, 30))
      << macLog();
  EXPECT_TRUE(eventually([&] { return permissionStatus() > 0 && (permissionStatus() & 1); }, 30))
      << deviceView().dump();
  EXPECT_FALSE(fs::exists(mac.path("/Applications/Tallyguard.app")));

  // With the backup copy back, the setup application is repaired too and the service learns
  // that nothing is missing any more.
  fs::rename(asideApp, mac.path("/etc/TGBackup/Tallyguard.app"));
  EXPECT_TRUE(eventually(
      [&] {
        return fs::exists(mac.path("/Applications/Tallyguard.app/Contents/MacOS/Tallyguard"));
      },
      30))
      << macLog();
  EXPECT_TRUE(eventually([&] { return permissionStatus() == 0; }, 30)) << deviceView().dump();
  EXPECT_EQ(wardendProcesses(mac.root()), std::vector<pid_t>{daemon});

  // The daemon killed: Wardkeep starts a new one.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  std::vector<pid_t> now;
  ASSERT_TRUE(eventually(
      [&] {
        now = wardendProcesses(mac.root());
        return now.size() == 1 && now[0] != daemon;
      },
      30))
      << macLog();
  const pid_t restarted = now[0];

  // A second daemon started by hand, as root, inside the Mac: Wardkeep ends both and starts
  // exactly one.
  const std::size_t killsBefore = countLines(macLog(), "more than one wardend running, kill all");
  ChildProcess second(
      inMac({mac.path("/etc/Wardend").string()}), work_.path() / "second.log",
      {"TALLYGUARD_SERVICE_URL=" + serviceURL(), "TALLYGUARD_CA_FILE=" + certificate_.certFile(),
       "TALLYGUARD_APPSTORE_URL=https://127.0.0.1:9"});
  EXPECT_TRUE(eventually(
      [&] { return countLines(macLog(), "more than one wardend running, kill all") > killsBefore; },
      30))
      << macLog();
  EXPECT_TRUE(second.waitFor(10).has_value()) << "the daemon started by hand still runs";
  ASSERT_TRUE(eventually(
      [&] {
        now = wardendProcesses(mac.root());
        return now.size() == 1 && now[0] != restarted;
      },
      30))
      << macLog();
  ASSERT_NO_FATAL_FAILURE(waitForPasses(3));
  EXPECT_EQ(wardendProcesses(mac.root()), now) << macLog();

  // Enforcement went on through it all.
  const std::size_t reportsBefore = reports();
  EXPECT_TRUE(eventually([&] { return reports() >= reportsBefore + 2; }, 30));
  EXPECT_EQ(hosts(), blocked);
  EXPECT_THAT(failedWardkeepPasses(mac), IsEmpty()) << macLog();
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

TEST_F(TamperingTest, NothingTheChildsOwnSessionDoesSwitchesEnforcementOff) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  const std::string support = mac.path(kSupport).string();
  const std::string drop = support + "/Messages";
  const pid_t daemon = wardendProcesses(mac.root()).at(0);
  const std::string blocked = hosts();
  const std::string watchdog = readWholeFile(mac.path(std::string(kSupport) + "/Wardkeep"));
  ASSERT_FALSE(watchdog.empty());
  const fs::path preferences = mac.path("/Library/Preferences/com.quorvel.Wardend.json");
  ASSERT_TRUE(fs::exists(preferences));

  // The install folder is root's alone: the child's session can put nothing there, neither a
  // marker of a new installation, nor its own daemon or empty block lists staged for Wardkeep,
  // nor a second name of a root file (the daemon's preferences, the watchdog) as a staged daemon.
  for (const std::string& attempt :
       {std::string("touch newInstall"),
        std::string("printf '#!/bin/sh\\nexec sleep 100000\\n' > Wardend"),
        std::string(": > pdomains.txt"), std::string(": > gdomains.txt"),
        "ln " + quoted(preferences.string()) + " Wardend", std::string("ln Wardkeep Wardend"),
        std::string("mkdir Wardkeep.new")}) {
    const auto tried = runAsChild("cd " + quoted(support) + " && " + attempt);
    EXPECT_NE(tried.status, 0) << attempt;
  }
  for (const char* name : {"newInstall", "Wardend", "pdomains.txt", "gdomains.txt"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(support + "/" + name))) << name;
  // What it cannot do either: end root's daemon, or put its own program in place of the
  // watchdog that the job runs as root.
  const std::optional<pid_t> daemonInside = tg::system_test::pidInsideNamespace(daemon);
  ASSERT_TRUE(daemonInside.has_value());
  const auto killed = runAsChild("kill -9 " + std::to_string(*daemonInside));
  EXPECT_NE(killed.status, 0);
  EXPECT_THAT(killed.err, HasSubstr("not permitted"));
  EXPECT_NE(runAsChild("killall -9 Wardend").status, 0);
  EXPECT_NE(
      runAsChild("cd " + quoted(drop) + " && printf x > mine && mv -f mine ../Wardkeep").status, 0);

  // The drop folder takes anything, and nothing there is moved, run or believed: the child's
  // own files under the names of staged components, and second names of root files whose other
  // name root then replaces, which leaves the child's link the file's only name: the daemon's
  // preferences (replaced by every pass) as the daemon and the marker, the hosts file as the
  // games list. On a Mac any user may link any file it can see; Linux's protected hard links
  // keep the child's user from linking a file of root's, so where that holds the test makes the
  // link for it.
  const auto plantedOwn =
      runAsChild("cd " + quoted(drop) +
                 " && printf '#!/bin/sh\\nexec sleep 100000\\n' > Wardkeep && chmod 755 Wardkeep"
                 " && : > pdomains.txt");
  ASSERT_EQ(plantedOwn.status, 0) << plantedOwn.err;
  const auto link = [&](const fs::path& target, const std::string& name) {
    const fs::path at = drop + "/" + name;
    if (runAsChild("ln " + quoted(target.string()) + " " + quoted(at.string())).status != 0)
      fs::create_hard_link(target, at);
    struct stat linked {};
    ASSERT_EQ(::stat(at.c_str(), &linked), 0) << name;
    ASSERT_EQ(linked.st_uid, 0u) << name;
  };
  ASSERT_NO_FATAL_FAILURE(link(preferences, "Wardend"));
  ASSERT_NO_FATAL_FAILURE(link(preferences, "newInstall"));
  ASSERT_NO_FATAL_FAILURE(link(mac.path("/etc/hosts"), "gdomains.txt"));
  // The daemon's preferences are replaced by its next passes: the links are then names of
  // root's former files only. (A pass may replace the file between the two links, so the two
  // need not share one file.)
  EXPECT_TRUE(eventually(
      [&] {
        struct stat current {};
        if (::stat(preferences.c_str(), &current) != 0) return false;
        for (const char* name : {"Wardend", "newInstall"}) {
          struct stat former {};
          if (::stat((drop + "/" + name).c_str(), &former) != 0 || former.st_ino == current.st_ino)
            return false;
        }
        return true;
      },
      60))
      << "the drop folder's links still name the daemon's preferences in use";
  ASSERT_NO_FATAL_FAILURE(waitForPasses(5));

  // The daemon is the one installed and still the same process, the lists and the hosts file
  // are untouched, the watchdog is the installed one, every pass ended well and the service
  // keeps hearing from the Mac.
  EXPECT_EQ(wardendProcesses(mac.root()), std::vector<pid_t>{daemon}) << macLog();
  EXPECT_EQ(readWholeFile(mac.path("/etc/Wardend")), readWholeFile(WARDEND_PATH));
  EXPECT_EQ(readWholeFile(mac.path("/etc/pdomains.txt")),
            readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt"));
  EXPECT_EQ(readWholeFile(mac.path("/etc/gdomains.txt")),
            readWholeFile(fs::path(PACKAGING_DIR) / "gdomains.txt"));
  EXPECT_EQ(hosts(), blocked);
  EXPECT_EQ(readWholeFile(mac.path(std::string(kSupport) + "/Wardkeep")), watchdog);
  for (const char* name : {"Wardend", "newInstall", "gdomains.txt", "Wardkeep", "pdomains.txt"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(drop + "/" + name))) << "moved away: " << name;
  EXPECT_THAT(macLog(), ::testing::Not(HasSubstr("more than one wardend running, kill all")));
  EXPECT_THAT(failedWardkeepPasses(mac), IsEmpty()) << macLog();
  const std::size_t reportsBefore = reports();
  EXPECT_TRUE(eventually([&] { return reports() >= reportsBefore + 2; }, 30));

  // The message file planted as a link to a file of root's: when the daemon next tells the
  // child something (here that free time has begun), it puts its message in place of the link
  // and writes nothing through it.
  const fs::path message = drop + "/forDialog.txt";
  const fs::path target = mac.path("/etc/pdomains.txt");
  const std::string listBefore = readWholeFile(target);
  ASSERT_EQ(runAsChild("ln -sf " + quoted(target.string()) + " " + quoted(message.string())).status,
            0);
  ASSERT_TRUE(fs::is_symlink(message));
  ASSERT_EQ(setPolicy({{"monitor_active", false}}).value("status", ""), "success");
  EXPECT_TRUE(eventually(
      [&] {
        return !fs::is_symlink(message) && readWholeFile(message).rfind("monitoroff", 0) == 0;
      },
      30))
      << macLog();
  EXPECT_EQ(readWholeFile(target), listBefore);
  struct stat written {};
  ASSERT_EQ(::lstat(message.c_str(), &written), 0);
  EXPECT_EQ(written.st_uid, 0u);

  // In the shared /tmp, the folder of the old updater that the daemon clears at every start
  // made by the child: a link to a folder of root's that holds a file named like the updater.
  // When the daemon starts again, it leaves that file alone.
  const fs::path idle = mac.path("/usr/libexec/idle");
  const fs::path rootsUpdater = idle.parent_path() / "updater";
  tg::system_test::writeProgram(rootsUpdater, "#!/bin/sh\n");
  ASSERT_EQ(runAsChild("ln -s " + quoted(idle.parent_path().string()) + " " +
                       quoted(mac.path("/tmp/unzippedFolder").string()))
                .status,
            0);
  const std::size_t starts = countLines(macLog(), "upTpDate");
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "upTpDate") > starts; }, 30))
      << macLog();
  EXPECT_TRUE(fs::exists(rootsUpdater)) << "the daemon deleted a file through the child's link";
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

// A second name of the watchdog, made again and again in the drop folder, makes every pass of
// the daemon replace the watchdog: a file with another name is not root's alone. Meanwhile a loop
// tries to create a folder at the watchdog's name. It runs as root, since the child's session
// can no longer create anything in the install folder at all; a loop of root's would take any
// moment in which the name is free. It never gets one, and every pass of the job runs root's
// Wardkeep. On a Mac the child may link the watchdog itself; Linux's protected hard links keep
// the child's user from linking a file of root's, so the test makes the links as root.
// The child knows every id the Mac's requests carry and has curl, but not the device key: once
// the parent bound the key, what the child sends in the Mac's name is refused and counts for
// nothing, a time-zone change (which would give it a new day's allowance), a healthy status, a
// report without use, a request made up with a signature of its own, a signed request it
// replays and one signed too long ago. The parent sees the refusals; the Mac's own signed
// reports go on counting.
TEST_F(TamperingTest, TheChildCannotSpeakForTheMacWithCurl) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  ASSERT_NO_FATAL_FAILURE(bindDeviceKey());
  ASSERT_EQ(deviceView()["data"]["proof"]["keyBound"], true);
  // The Mac's own reports, signed, go on counting after the binding.
  const json boundAt = deviceView()["data"];
  ASSERT_TRUE(eventually(
      [&] {
        return deviceView()["data"]["lastReport"].get<std::int64_t>() > boundAt["lastReport"];
      },
      30))
      << macLog();
  ASSERT_TRUE(boundAt["proof"]["refused"].empty()) << boundAt.dump();
  const json before = deviceView()["data"];

  // The child's curl, trusting the service's certificate: the service's answer code only.
  const std::string ca = (mac.root() / "service-ca.pem").string();
  fs::copy_file(certificate_.certFile(), ca);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
  const auto childPosts = [&](const std::string& path, const std::string& body,
                              const std::string& headers) {
    const auto sent = runAsChild("curl -s -o /dev/null -w '%{http_code}' --cacert " + quoted(ca) +
                                 " -H 'Content-Type: application/json' " + headers + " --data " +
                                 quoted(body) + " " + quoted(serviceURL() + path));
    return sent.out;
  };
  const std::string toggle = "/wp-content/plugins/tgdb/toggleMonitor.php";
  const std::string policy = "/wp-content/plugins/tgdb/PCMonitorInfo.php";
  const std::string zoneChange =
      json{{"userId", userId_}, {"dbID", dbID_}, {"timezone", "Pacific/Kiritimati"}}.dump();
  const std::string healthy = json{{"uuid", uuid_}, {"permissionStatus", 0}}.dump();
  const std::string idle = json{{"userId", userId_}, {"dbID", dbID_}}.dump();
  const std::string madeUp = "-H 'X-TG-Time: " + std::to_string(::time(nullptr)) +
                             "' -H 'X-TG-Signature: " + std::string(128, 'a') + "'";
  // A session made up by the child: the service holds none of that name.
  const std::string madeUpSession = "-H 'X-TG-Time: " + std::to_string(::time(nullptr)) +
                                    "' -H 'X-TG-Session: " + std::string(32, 'a') +
                                    " 7' -H 'X-TG-Session-Proof: " + std::string(64, 'b') + "'";
  for (const auto& [path, body] :
       {std::pair{toggle, zoneChange}, std::pair{policy, healthy}, std::pair{policy, idle}}) {
    EXPECT_EQ(childPosts(path, body, ""), "401") << body;
    EXPECT_EQ(childPosts(path, body, madeUp), "401") << body;
    EXPECT_EQ(childPosts(path, body, madeUpSession), "401") << body;
  }

  // A request the Mac signed (made here with the Mac's key, as root can read it): sent once it
  // is the Mac's; the child's copy of it is a replay. One signed ten minutes ago is stale.
  const std::string seed = readWholeFile(mac.path("/etc/TGDeviceKey/device.key"));
  auto key = tg::DeviceSigner::fromSeedHex(seed);
  ASSERT_TRUE(key);
  const auto signedHeaders = [&](const std::string& path, const std::string& body,
                                 std::int64_t at) {
    return "-H 'X-TG-Time: " + std::to_string(at) +
           "' -H 'X-TG-Signature: " + key->sign("POST", path, at, body) + "'";
  };
  const std::int64_t now = ::time(nullptr);
  const std::string once = signedHeaders(policy, healthy, now);
  ASSERT_EQ(
      tg::sim::testing::runCommand("curl -s -o /dev/null -w '%{http_code}' --cacert " + quoted(ca) +
                                   " -H 'Content-Type: application/json' " + once + " --data " +
                                   quoted(healthy) + " " + quoted(serviceURL() + policy))
          .out,
      "200");
  EXPECT_EQ(childPosts(policy, healthy, once), "401");
  EXPECT_EQ(childPosts(toggle, zoneChange, signedHeaders(toggle, zoneChange, now - 600)), "401");

  // Nothing of it counted: the Mac's day runs in its own time zone, its use was not reset, and
  // the parent sees each kind of refusal.
  const json after = deviceView()["data"];
  EXPECT_EQ(after["policy"]["timezone"], before["policy"]["timezone"]);
  // The Mac's own midnight may pass while the test runs: the day is then the next one in the
  // Mac's zone, and the use of the new day starts again.
  const std::string ownDay = tg::formatInZone(after["serverTime"].get<std::int64_t>(),
                                              before["policy"]["timezone"], "%Y%m%d");
  const bool sameDay = after["usage"]["day"] == before["usage"]["day"];
  EXPECT_TRUE(sameDay || after["usage"]["day"] == ownDay) << after["usage"].dump();
  if (sameDay) {
    EXPECT_GE(after["usage"]["usedSeconds"].get<std::int64_t>(),
              before["usage"]["usedSeconds"].get<std::int64_t>());
  }
  std::set<std::string> kinds;
  for (const json& refused : after["proof"]["refused"]) kinds.insert(refused.value("kind", ""));
  EXPECT_EQ(kinds, (std::set<std::string>{"unsigned", "forged", "replayed", "stale"}))
      << after["proof"].dump();
  // And the Mac's own signed reports still count.
  EXPECT_TRUE(eventually(
      [&] {
        return deviceView()["data"]["lastReport"].get<std::int64_t>() >
               after["lastReport"].get<std::int64_t>();
      },
      30))
      << macLog();
  // Counted by kind: no further refusal came with them.
  EXPECT_EQ(deviceView()["data"]["proof"]["refused"], after["proof"]["refused"]);
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

TEST_F(TamperingTest, TheWatchdogsNameIsNeverFreeWhileItIsRepairedAgainAndAgain) {
  const std::string watchdog = mac_->path(kSupport).string() + "/Wardkeep";
  const std::string secondName = mac_->path(kSupport).string() + "/Messages/Wardkeep";
  const fs::path won = work_.path() / "won";
  ChildProcess racer(
      inMac({"/bin/sh", "-c", "while :; do mkdir \"$1\" 2>/dev/null && echo won >> \"$2\"; done",
             "racer", watchdog, won.string()}),
      work_.path() / "racer.log");
  ChildProcess linker(inMac({"/bin/sh", "-c", "while :; do ln -f \"$1\" \"$2\"; sleep 0.05; done",
                             "linker", watchdog, secondName}),
                      work_.path() / "linker.log");
  const std::size_t before = watchdogReplacements();
  EXPECT_TRUE(eventually([&] { return watchdogReplacements() >= before + 20; }, 120)) << macLog();
  ASSERT_NO_FATAL_FAILURE(shutDown());

  EXPECT_FALSE(fs::exists(won)) << readWholeFile(won);
  struct stat st {};
  ASSERT_EQ(::lstat(watchdog.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(readWholeFile(watchdog), readWholeFile(WARDKEEP_PATH));
  EXPECT_THAT(failedWardkeepPasses(*mac_), IsEmpty()) << macLog();
}

// The install folder moves onto a small file system of its own inside the Mac (room for a
// second copy of it), filled to its last block, and the watchdog gets a second name there: the
// daemon must replace it but can make no copy. The watchdog in place stays and the job keeps
// running it; once there is room again the repair succeeds.
TEST_F(TamperingTest, OnAFullDiskTheWatchdogInPlaceStays) {
  const std::string support = mac_->path(kSupport).string();
  const std::string watchdog = support + "/Wardkeep";
  const auto filled =
      runInMac("set -e; S=" + quoted(support) +
               "; m=$(mktemp -d)"
               "; size=$(( 2 * $(du -sk \"$S\" | cut -f1) + 512 ))"
               "; mount -t tmpfs -o size=${size}k,mode=0755,uid=0,gid=0 tmpfs \"$m\""
               "; cp -a \"$S/.\" \"$m/\""
               "; mount --move \"$m\" \"$S\""
               "; dd if=/dev/zero of=\"$S/filler\" bs=4k 2>/dev/null || true"
               "; ln \"$S/Wardkeep\" \"$S/Messages/Wardkeep\"");
  ASSERT_EQ(filled.status, 0) << filled.err;
  const std::string noSpace = "Cannot copy " + mac_->path("/etc/TGBackup/Wardkeep").string() +
                              " to " + watchdog + ": No space left on device";
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), noSpace) >= 3; }, 60)) << macLog();

  // The watchdog in place is the installed one, and passes of the job go on running it.
  const auto kept = runInMac("cmp " + quoted(watchdog) + " " + quoted(WARDKEEP_PATH));
  EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
  ASSERT_NO_FATAL_FAILURE(waitForPasses(3));
  EXPECT_THAT(failedWardkeepPasses(*mac_), IsEmpty()) << macLog();

  // With room again, the copy is made and renamed over it: one name, no scratch left.
  ASSERT_EQ(runInMac("rm " + quoted(support + "/filler")).status, 0);
  EXPECT_TRUE(eventually(
      [&] { return runInMac("test $(stat -c %h " + quoted(watchdog) + ") = 1").status == 0; }, 30))
      << macLog();
  const auto listed = runInMac("ls -a " + quoted(support));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr(".Wardkeep."))) << listed.out;
  const auto repaired = runInMac("cmp " + quoted(watchdog) + " " + quoted(WARDKEEP_PATH));
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

// The child's flood: connections to the service from the Mac's address, more than the address's
// share, opened and held by the child's own program. The share is lowered to keep the numbers
// small, and held connections are never closed for idleness while the test runs.
constexpr int kShare = 20;
constexpr int kHeld = 40;

class ConnectionFloodTest : public TamperingTest {
 protected:
  ConnectionFloodTest() {
    serviceOptions_ = {"--max-per-address", std::to_string(kShare), "--idle-timeout", "3600"};
  }

  // The answer to one request on a connection of its own from the test's address (the Mac's);
  // absent when none came.
  std::optional<httplib::Response> freshGet(const std::string& path,
                                            const std::string& token = "") const {
    httplib::SSLClient client("127.0.0.1", port_);
    client.set_ca_cert_path(certificate_.certFile().c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    client.set_read_timeout(15);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto result = client.Get(path, headers);
    if (!result) return std::nullopt;
    return *result;
  }

  // The process numbers the desktop started the application under, in order.
  std::vector<std::string> launchedPids(const std::string& application) const {
    std::vector<std::string> pids;
    for (const auto& event : mac_->events()) {
      if (event["tool"] == "launch" && event["args"][0] == application)
        pids.push_back(event["args"][1]);
    }
    return pids;
  }

  // Whether a process of the application bundle runs inside the Mac.
  bool running(const fs::path& bundle) const {
    const std::string program = bundle.string() + "/Contents/MacOS/";
    for (const auto& process : tg::sim::listProcesses()) {
      if (!process.argv.empty() && process.argv[0].rfind(program, 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(ConnectionFloodTest, AGameStartedDuringTheChildsFloodIsEndedAndTheParentIsServed) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  // The Mac's key bound to it: its requests prove whose they are.
  ASSERT_NO_FATAL_FAILURE(bindDeviceKey());
  // Games blocked, and the daemon holding that policy.
  ASSERT_EQ(setPolicy({{"monitor_active", true}, {"mainswitch_gaming", true}}).value("status", ""),
            "success");
  ASSERT_TRUE(eventually([&] { return hosts().find(kGamesMarkerLine) != std::string::npos; }, 30))
      << macLog();
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  mac.macsim("sign Roblox 2CFABCH843");
  const std::vector<pid_t> daemon = wardendProcesses(mac.root());
  ASSERT_EQ(daemon.size(), 1u);

  // The child's program opens its connections one after another, completing each handshake, and
  // holds them all; it prints how many it holds.
  const fs::path flood = mac.root() / "flood.py";
  tg::system_test::writeProgram(flood, R"(import socket, ssl, sys, time
port, wanted = int(sys.argv[1]), int(sys.argv[2])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held = []
while len(held) < wanted:
    try:
        plain = socket.create_connection(("127.0.0.1", port), timeout=10)
        held.append(context.wrap_socket(plain))
        print(len(held), flush=True)
    except OSError:
        time.sleep(0.1)
while True:
    time.sleep(60)
)");
  const fs::path floodLog = work_.path() / "flood.log";
  ChildProcess flooding(
      inMac({"setpriv", "--reuid=" + std::to_string(tg::system_test::kChildUser),
             "--regid=" + std::to_string(tg::system_test::kChildUser), "--clear-groups", "--",
             "/usr/bin/python3", flood.string(), std::to_string(port_), std::to_string(kHeld)}),
      floodLog);
  ASSERT_TRUE(eventually(
      [&] {
        return readWholeFile(floodLog).find("\n" + std::to_string(kHeld) + "\n") !=
               std::string::npos;
      },
      60))
      << readWholeFile(floodLog);
  // The share is taken: a request that proves nothing is refused as busy.
  const auto unproven = freshGet(devicePath());
  ASSERT_TRUE(unproven.has_value());
  EXPECT_EQ(unproven->status, 503);

  // The parent's page and the parent's own view of the Mac are answered while the flood holds.
  const auto page = freshGet("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("<html"));
  const auto view = freshGet(devicePath(), token_);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->status, 200) << view->body;
  const json viewed = json::parse(view->body, nullptr, false);
  ASSERT_TRUE(viewed.is_object()) << view->body;
  EXPECT_EQ(viewed["data"]["id"], dbID_) << view->body;

  // A game started while the flood holds is ended within two of the daemon's passes: while it
  // runs, at most two passes finish their guards after its start (the first of them may have
  // passed its game guard before the start). The log is read before the game is looked for, so a
  // late look never counts a pass too many. The desktop's launch command names the game, so a
  // pass may end the command as well, even before it started the game: it is run again until the
  // game has started.
  std::size_t launchedAt = 0;
  std::string robloxPid;
  for (int attempt = 0; attempt < 20 && robloxPid.empty(); ++attempt) {
    launchedAt = macLog().size();
    const std::size_t before = launchedPids("Roblox").size();
    (void)runInMac("macsim launch Roblox >/dev/null");
    const std::vector<std::string> after = launchedPids("Roblox");
    if (after.size() > before) robloxPid = after.back();
  }
  ASSERT_FALSE(robloxPid.empty()) << "Roblox did not start";
  const fs::path roblox = mac.path("/Applications/Roblox.app");
  std::size_t guardedWhileRunning = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const std::size_t guarded =
            countOccurrences(macLog().substr(launchedAt), "lastUserInput: ");
        if (!running(roblox)) return true;
        guardedWhileRunning = guarded;
        return false;
      },
      30))
      << macLog().substr(launchedAt);
  EXPECT_LE(guardedWhileRunning, 2u) << macLog().substr(launchedAt);
  // The daemon ended it.
  bool ended = false;
  for (const auto& event : mac.events()) {
    if (event["tool"] != "sudo" || event["args"].size() < 3 || event["args"][0] != "kill") continue;
    for (const auto& arg : event["args"]) ended = ended || arg == robloxPid;
  }
  EXPECT_TRUE(ended) << macLog().substr(launchedAt);

  // The Mac's reports still reach the service, and the daemon is the same process.
  // The last report the parent's view shows; -1 when the view did not come.
  const auto lastReport = [&] {
    const json view = deviceView();
    const json* at = view.is_object() && view.contains("data") ? &view["data"] : nullptr;
    return at != nullptr && (*at)["lastReport"].is_number()
               ? (*at)["lastReport"].get<std::int64_t>()
               : std::int64_t{-1};
  };
  const std::int64_t reportedBefore = lastReport();
  EXPECT_GE(reportedBefore, 0);
  EXPECT_TRUE(eventually([&] { return lastReport() > reportedBefore; }, 30)) << macLog();
  EXPECT_EQ(wardendProcesses(mac.root()), daemon);
  // The flood held all along.
  EXPECT_TRUE(flooding.waitFor(0) == std::nullopt) << readWholeFile(floodLog);
  const auto stillRefused = freshGet(devicePath());
  ASSERT_TRUE(stillRefused.has_value());
  EXPECT_EQ(stillRefused->status, 503);
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
