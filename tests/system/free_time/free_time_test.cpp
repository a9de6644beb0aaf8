// Wardend on a simulated Mac in a PID namespace of its own, against tgservice: the parent
// switches monitoring off with a five-minute timer; the child is told that monitoring is off, is
// warned before the end and asks for more time; the parent allows it, free time goes on for five
// minutes more, and then monitoring is back on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "common/text_lines.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;
using tg::system_test::ChildProcess;
using tg::system_test::kServiceListening;
using tg::system_test::kSupport;
using tg::system_test::registerMac;
using tg::system_test::registerParent;
using tg::system_test::ServiceConnection;
using tg::system_test::ServiceProcess;
using tg::system_test::TemporaryFolder;

constexpr double kScale = 0.05;
constexpr const char* kTimeScale = "0.05";

class FreeTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Wardend ends programs with sudo kill: run as root";
    if (runCommand("unshare --pid --fork --mount-proc true").status != 0)
      GTEST_SKIP() << "PID namespaces are not permitted here (unshare failed)";
  }
};

// Whether Pleabox showed the message.
bool shown(SimulatedMac& mac, const std::string& message) {
  for (const auto& event : mac.events()) {
    if (event["tool"] == "Pleabox" && event["args"][0] == "shown" && event["args"][1] == message)
      return true;
  }
  return false;
}

TEST_F(FreeTimeTest, TimerWarningRequestParentAllowsThenMonitoringIsBackOn) {
  TemporaryFolder work;
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";

  ServiceProcess service(work.path(), certificate, kTimeScale);
  ASSERT_TRUE(service.started()) << "tgservice did not start";
  ASSERT_THAT(service.output(), StartsWith(kServiceListening));
  const int port = service.port();
  ServiceConnection connection(port, certificate.certFile());

  SimulatedMac mac(kTimeScale);
  mac.macsim("sound on");  // the child is active: every pass reports usage
  fs::create_directories(mac.path(kSupport));
  ::chmod(mac.path(kSupport).c_str(), 0755);
  std::ofstream(mac.path("/etc/gdomains.txt")) << "\nexample-games.test\n";
  std::ofstream(mac.path("/etc/pdomains.txt")) << "\nexample-adult.test\n";
  mac.macsim("install Pleabox com.quorvel.pleabox '" + mac.path(kSupport).string() +
             "/Pleabox.app'");
  mac.macsim("pleabox ask 3");  // the child asks for more time when offered

  const auto identity = runCommand(std::string(tg::kDeviceUUIDCommand));
  ASSERT_EQ(identity.status, 0) << identity.err;
  const std::string uuid = tg::splitAtNewlines(identity.out).at(0);
  const json account = registerParent(connection);
  ASSERT_EQ(account.value("status", ""), "success") << account.dump();
  const std::int64_t userId = account["data"]["userId"];
  const std::string token = account["data"]["accessToken"];
  const json device = registerMac(connection, userId, token, uuid);
  ASSERT_EQ(device.value("status", ""), "success") << device.dump();
  const std::string devicePath =
      "/api/devices/" + std::to_string(device["data"]["dbID"].get<std::int64_t>());

  const fs::path daemonLog = work.path() / "wardend.log";
  ChildProcess namespaced({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                           MACSIM_PATH, "init", WARDEND_PATH},
                          daemonLog,
                          {"TALLYGUARD_SERVICE_URL=https://127.0.0.1:" + std::to_string(port),
                           "TALLYGUARD_CA_FILE=" + certificate.certFile(),
                           // The App Store search goes nowhere: no request leaves the machine.
                           "TALLYGUARD_APPSTORE_URL=https://127.0.0.1:9"});
  const auto log = [&] { return readWholeFile(daemonLog); };
  const auto logged = [&](const std::string& line) {
    return log().find("\n" + line + "\n") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return logged("about to taskkill"); }, 30)) << log();

  // Free time with a five-minute timer.
  const json off = connection.post(devicePath + "/policy",
                                   {{"monitor_active", false}, {"mainswitch_timer", 5}}, token);
  ASSERT_EQ(off.value("status", ""), "success") << off.dump();
  ASSERT_TRUE(eventually([&] { return shown(mac, "monitoroff"); }, 20)) << log();
  EXPECT_EQ(fs::status(mac.path(kSupport)).permissions(), fs::perms::all | fs::perms::sticky_bit);

  // Warned in the last 90 seconds; the child asks, the parent allows.
  ASSERT_TRUE(eventually(
      [&] {
        return shown(mac,
                     "gameover\n" + std::to_string(device["data"]["dbID"].get<std::int64_t>()));
      },
      (300 + 60) * kScale + 10))
      << log();
  EXPECT_TRUE(
      logged("shutoff timer limit has been reached, stoptime is: " +
             std::to_string(off["data"]["policy"]["mainSwitchOnOff"].get<std::int64_t>() + 300)))
      << log();
  std::int64_t requestId = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const json list = connection.get("/api/extensions", token);
        if (list.value("status", "") != "success") return false;
        for (const auto& e : list["data"]) {
          if (e["state"] == "RQ" && e["open"] == true) requestId = e["id"];
        }
        return requestId != 0;
      },
      70 * kScale + 5))
      << log();
  const json decided =
      connection.post("/api/extensions/" + std::to_string(requestId), {{"decision", "AL"}}, token);
  ASSERT_EQ(decided.value("status", ""), "success") << decided.dump();
  const auto allowedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return logged("gaming allowed"); }, 20 * kScale + 5)) << log();
  EXPECT_TRUE(logged("file found"));
  EXPECT_TRUE(eventually([&] { return shown(mac, "allowed"); }, 5));

  // Five minutes more, then monitoring is back on.
  ASSERT_TRUE(eventually([&] { return logged("changing toggle monitor on server"); },
                         (300 + 120) * kScale + 10))
      << log();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - allowedAt).count();
  EXPECT_GE(waited, 300 * kScale * 0.9) << "the extension lasts 300 seconds";
  const json view = connection.get(devicePath, token);
  EXPECT_EQ(view["data"]["policy"]["monitor_active"], true) << view.dump();
  const std::size_t backOn = log().find("changing toggle monitor on server");
  ASSERT_TRUE(
      eventually([&] { return log().find("about to taskkill", backOn) != std::string::npos; },
                 30 * kScale + 5))
      << "enforcement passes again";
  EXPECT_EQ(log().find("Pleabox is Running"), std::string::npos) << "Pleabox ended by itself";

  ASSERT_EQ(::kill(namespaced.pid(), SIGKILL), 0);
  EXPECT_TRUE(namespaced.waitFor(10).has_value());
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.waitFor(10), std::optional<int>(0));
}

class FreeTimeRefusalTest : public tg::system_test::SystemTest {};

TEST_F(FreeTimeRefusalTest, TimerWarningRequestParentRefusesThenMonitoringIsBackOnWithNoTimeAdded) {
  ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
  ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
  tg::sim::testing::SimulatedMac& mac = *mac_;
  mac.macsim("sound on");  // the child is active: every pass reports usage
  ASSERT_NO_FATAL_FAILURE(placeDaemonFiles());
  mac.macsim("pleabox ask 3");  // the child asks for more time when offered
  ASSERT_NO_FATAL_FAILURE(registerThisMac());
  ASSERT_NO_FATAL_FAILURE(bootDaemon());
  ASSERT_TRUE(eventually([&] { return logged("about to taskkill"); }, 30)) << daemonLog();

  // Free time with a five-minute timer; the warning, and the child asks for more.
  const json off = setPolicy({{"monitor_active", false}, {"mainswitch_timer", 5}});
  ASSERT_EQ(off.value("status", ""), "success") << off.dump();
  ASSERT_TRUE(eventually([&] { return shown(mac, "monitoroff"); }, 20)) << daemonLog();
  ASSERT_TRUE(eventually([&] { return shown(mac, "gameover\n" + std::to_string(dbID_)); },
                         (300 + 60) * kScale + 10))
      << daemonLog();
  const auto warnedAt = std::chrono::steady_clock::now();
  std::int64_t requestId = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const json list = connection_->get("/api/extensions", token_);
        if (list.value("status", "") != "success") return false;
        for (const auto& e : list["data"]) {
          if (e["state"] == "RQ" && e["open"] == true) requestId = e["id"];
        }
        return requestId != 0;
      },
      70 * kScale + 5))
      << daemonLog();

  // The parent refuses: the child is told, and free time ends when the wait for the decision
  // is over (80 seconds after the warning and 8 more), not 300 seconds later.
  const json decided = connection_->post("/api/extensions/" + std::to_string(requestId),
                                         {{"decision", "RE"}}, token_);
  ASSERT_EQ(decided.value("status", ""), "success") << decided.dump();
  ASSERT_TRUE(eventually([&] { return logged("Gaming Denied"); }, 20 * kScale + 5)) << daemonLog();
  EXPECT_TRUE(logged("file found"));
  EXPECT_TRUE(eventually([&] { return shown(mac, "denied"); }, 5));
  ASSERT_TRUE(eventually([&] { return logged("changing toggle monitor on server"); },
                         (80 + 8 + 60) * kScale + 10))
      << daemonLog();
  const double freeTimeAfterWarning =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - warnedAt).count();
  EXPECT_LT(freeTimeAfterWarning, (80 + 8 + 150) * kScale) << "no extension after a refusal";
  EXPECT_FALSE(logged("gaming allowed"));
  EXPECT_FALSE(shown(mac, "allowed"));
  EXPECT_EQ(deviceView()["data"]["policy"]["monitor_active"], true) << deviceView().dump();
  const json list = connection_->get("/api/extensions", token_);
  ASSERT_EQ(list.value("status", ""), "success") << list.dump();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["state"], "RE");
  const std::size_t backOn = loggedAt("changing toggle monitor on server");
  EXPECT_TRUE(eventually([&] { return loggedAt("about to taskkill", backOn) != std::string::npos; },
                         30 * kScale + 5))
      << "enforcement passes again";
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
