// A fresh installation on a simulated Mac, set up through the setup application's own screens:
// the installer runs, the parent opens Tallyguard.app (driven headless by a script of the
// parent's clicks) while the launch-daemon job is loaded, creates an account, names the child
// and the Mac, and finishes, which quits the application. Wardkeep then completes the
// installation, Wardend starts, blocks the adult list and reports to the service, and the
// parent finds the Mac in the account.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/setup_flow/setup_flow.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace flow = tg::system_test::setup_flow;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::system_test::countLines;
using tg::system_test::failedWardkeepPasses;
using tg::system_test::kJobDefinition;
using tg::system_test::kSupport;
using tg::system_test::wardendProcesses;

constexpr const char* kTimeScale = "0.02";

class SetupFlowTest : public tg::system_test::SystemTest {};

TEST_F(SetupFlowTest, TheParentSetsUpTheMacAndTheInstallationIsCompletedAndEnforced) {
  ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
  ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
  tg::sim::testing::SimulatedMac& mac = *mac_;
  mac.macsim("sound on");  // the child is at the Mac: every pass reports usage
  const std::string stockHosts = readWholeFile(mac.path("/etc/hosts"));
  ASSERT_NO_FATAL_FAILURE(install(SETUP_FLOW_DRIVER_PATH));

  // The parent opens the setup application; the job is loaded meanwhile, so Wardkeep's first
  // pass finds the new installation and waits for the application to be closed.
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(
      std::string("open \"$TALLYGUARD_ROOT/Applications/Tallyguard.app\"\n") +
          "launchctl load \"$TALLYGUARD_ROOT" + kJobDefinition + "\"\nexec sleep 600\n",
      {"QT_QPA_PLATFORM=offscreen"}));
  const fs::path applicationLog = mac.path("/.macsim/Tallyguard.log");
  const auto application = [&] { return readWholeFile(applicationLog); };
  ASSERT_TRUE(eventually([&] { return countLines(application(), flow::kDone) == 1; }, 60))
      << application() << macLog();

  // The account and the Mac are at the service, under the names the parent typed.
  const json login =
      connection_->post("/api/login", {{"email", flow::kEmail}, {"password", flow::kPassword}});
  ASSERT_EQ(login.value("status", ""), "success") << login.dump();
  token_ = login["data"]["accessToken"];
  const json devices = connection_->get("/api/devices", token_);
  ASSERT_EQ(devices.value("status", ""), "success") << devices.dump();
  ASSERT_EQ(devices["data"].size(), 1u) << devices.dump();
  const json& device = devices["data"][0];
  EXPECT_EQ(device.value("uuid", ""), mac.state()["platformUUID"]);
  EXPECT_EQ(device.value("name", ""), flow::kShownDeviceName);
  EXPECT_EQ(device.value("childName", ""), flow::kShownChildName);
  dbID_ = device["id"];
  // The registration bound the device key the installer made: from now on the service believes
  // only requests the Mac signed with it.
  EXPECT_EQ(device["proof"].value("keyBound", false), true) << device.dump();
  // The application never printed the password or the account's access token.
  EXPECT_THAT(application(), Not(HasSubstr(flow::kPassword)));
  EXPECT_THAT(application(), Not(HasSubstr(token_)));

  // Closed, the application lets Wardkeep complete the installation: the adult list is blocked,
  // Wardend runs and reports to the service.
  ASSERT_TRUE(eventually(
      [&] {
        return readWholeFile(mac.path("/etc/hosts")).rfind(stockHosts + adultEntries(), 0) == 0;
      },
      30))
      << macLog();
  EXPECT_FALSE(fs::exists(mac.path(std::string(kSupport) + "/newInstall")));
  EXPECT_EQ(readWholeFile(mac.path("/etc/Wardend")), readWholeFile(WARDEND_PATH));
  EXPECT_EQ(readWholeFile(mac.path("/etc/TGBackup/Tallyguard.app/Contents/MacOS/Tallyguard")),
            readWholeFile(SETUP_FLOW_DRIVER_PATH));
  EXPECT_TRUE(eventually([&] { return wardendProcesses(mac.root()).size() == 1; }, 30)) << macLog();
  // Reports count at a Mac with a bound key only when signed: Wardend's do, none was refused.
  EXPECT_TRUE(eventually([&] { return deviceView()["data"]["lastReport"].is_number(); }, 30))
      << macLog();
  EXPECT_THAT(deviceView()["data"]["proof"]["refused"], IsEmpty()) << macLog();
  // Self-repair keeps a backup of the device key, root's alone like the key itself.
  EXPECT_TRUE(eventually(
      [&] {
        return fs::exists(mac.path("/etc/TGBackup/TGDeviceKey/device.key")) &&
               readWholeFile(mac.path("/etc/TGBackup/TGDeviceKey/device.key")) ==
                   readWholeFile(mac.path("/etc/TGDeviceKey/device.key"));
      },
      30))
      << macLog();
  EXPECT_THAT(failedWardkeepPasses(mac), IsEmpty()) << macLog();
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
