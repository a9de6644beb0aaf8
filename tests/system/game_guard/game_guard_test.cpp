// The game guard on a simulated Mac with every program real: tgservice holds the parent's
// account and the device's policy, a stub App Store answers the search over HTTPS, and Wardend
// runs in a PID namespace of its own beside a game launcher and a game. When the parent blocks
// games, the launcher is ended by the launcher list and the game, once the App Store has
// classified it, by the classification.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::quoted;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;
using tg::system_test::childOf;
using tg::system_test::ChildProcess;
using tg::system_test::countOccurrences;
using tg::system_test::kServiceListening;
using tg::system_test::registerMac;
using tg::system_test::registerParent;
using tg::system_test::ServiceConnection;
using tg::system_test::ServiceProcess;
using tg::system_test::TemporaryFolder;

// The simulated Mac and the service run twenty times faster than real time: a pass of 11
// seconds takes about half a real second.
constexpr const char* kTimeScale = "0.05";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The App Store search: a game for "Blockworld", nothing for any other name. The answer is a
// real answer of the service with the game's identity put in.
class StubAppStore {
 public:
  explicit StubAppStore(const tg::testing::ThrowawayCertificate& certificate)
      : server_(certificate.certFile().c_str(), certificate.keyFile().c_str()) {
    const std::string real = readWholeFile(APPSTORE_ANSWER);
    game_ = replaced(replaced(real, "\"bundleId\":\"com.apple.MobileAddressBook\"",
                              "\"bundleId\":\"com.example.blockworld\""),
                     "\"primaryGenreName\":\"Utilities\"", "\"primaryGenreName\":\"Games\"");
    server_.Post("/search", [this](const httplib::Request& request, httplib::Response& response) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        terms_.push_back(request.get_param_value("term"));
        bodies_.push_back(request.body);
      }
      const bool game = request.get_param_value("term") == "Blockworld";
      response.set_content(game ? game_ : "\n\n\n{\n \"resultCount\":0,\n \"results\": []\n}\n",
                           "text/javascript; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~StubAppStore() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ > 0 && !game_.empty(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> terms() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return terms_;
  }
  std::vector<std::string> bodies() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  httplib::SSLServer server_;
  std::string game_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> terms_;
  std::vector<std::string> bodies_;
};

// Whether a live process runs a program inside the folder (its first argument starts with it).
bool isRunning(const std::string& programFolder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readWholeFile(entry.path() / "stat");
    // A zombie has ended; it only waits to be collected.
    const auto state = stat.rfind(')');
    if (state == std::string::npos || stat.compare(state, 3, ") Z") == 0) continue;
    const std::string cmdline = readWholeFile(entry.path() / "cmdline");
    if (cmdline.rfind(programFolder, 0) == 0) return true;
  }
  return false;
}

class GameGuardSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "killing the Mac's programs in a PID namespace: run as root";
    if (runCommand("unshare --pid --fork --mount-proc true").status != 0)
      GTEST_SKIP() << "PID namespaces are not permitted here (unshare failed)";
  }
};

TEST_F(GameGuardSystemTest, BlockingGamesEndsTheLauncherAndTheClassifiedGame) {
  TemporaryFolder work("tg-gameguard");
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";

  ServiceProcess service(work.path(), certificate, kTimeScale);
  ASSERT_TRUE(service.started()) << "tgservice did not start";
  ASSERT_THAT(service.output(), StartsWith(kServiceListening));
  const int port = service.port();
  ServiceConnection parent(port, certificate.certFile());

  const StubAppStore appStore(certificate);
  ASSERT_TRUE(appStore.ok());

  SimulatedMac mac(kTimeScale);
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  mac.macsim("install Blockworld com.example.blockworld");
  const auto identity = runCommand(std::string(tg::kDeviceUUIDCommand));
  ASSERT_EQ(identity.status, 0) << identity.err;
  const std::string uuid = identity.out.substr(0, identity.out.find('\n'));

  // The parent's account with this Mac, monitoring on and games allowed.
  const json account = registerParent(parent);
  ASSERT_EQ(account.value("status", ""), "success") << account.dump();
  const std::string token = account["data"]["accessToken"];
  const json device = registerMac(parent, account["data"]["userId"], token, uuid);
  ASSERT_EQ(device.value("status", ""), "success") << device.dump();
  const std::string policyPath =
      "/api/devices/" + std::to_string(device["data"]["dbID"].get<std::int64_t>()) + "/policy";
  const auto setPolicy = [&](const json& settings) {
    return parent.post(policyPath, settings, token);
  };
  ASSERT_EQ(setPolicy({{"monitor_active", true}, {"mainswitch_gaming", false}}).value("status", ""),
            "success");

  // The Mac in its own PID namespace: the child starts the launcher, then the game in front,
  // and keeps using the Mac; Wardend runs beside them.
  const fs::path script = work.path() / "mac.sh";
  std::ofstream(script) << "macsim launch Roblox\nmacsim launch Blockworld\n"
                        << "(while true; do macsim idle 0; sleep 0.2; done) &\n"
                        << "exec " << quoted(WARDEND_PATH) << "\n";
  const fs::path daemonLog = work.path() / "namespace.log";
  ChildProcess namespaced({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                           MACSIM_PATH, "init", "/bin/bash", script.string()},
                          daemonLog,
                          {"TALLYGUARD_SERVICE_URL=https://127.0.0.1:" + std::to_string(port),
                           "TALLYGUARD_APPSTORE_URL=" + appStore.url(),
                           "TALLYGUARD_CA_FILE=" + certificate.certFile()});
  std::optional<pid_t> init;
  ASSERT_TRUE(eventually([&] { return (init = childOf(namespaced.pid())).has_value(); }, 30));

  const auto running = [&](const std::string& app) {
    return isRunning(mac.path("/Applications/" + app + ".app/Contents/MacOS/").string());
  };
  // While games are allowed the guard ends nothing and asks the App Store nothing.
  const auto passes = [&] {
    return countOccurrences(readWholeFile(daemonLog), "about to taskkill");
  };
  ASSERT_TRUE(eventually([&] { return passes() >= 2; }, 30)) << readWholeFile(daemonLog);
  EXPECT_TRUE(running("Roblox"));
  EXPECT_TRUE(running("Blockworld"));
  EXPECT_TRUE(appStore.terms().empty());

  // The parent blocks games: the next report brings the change, the pass after applies it.
  ASSERT_EQ(setPolicy({{"mainswitch_gaming", true}}).value("status", ""), "success");
  EXPECT_TRUE(eventually([&] { return !running("Roblox") && !running("Blockworld"); }, 30))
      << readWholeFile(daemonLog);

  // The game may end before the daemon has printed every line about it: wait for each line
  // itself, not for an earlier sign of it.
  for (const char* line : {"\nappCategory Games\n", "\nnewAppsList ;Blockworld:Games\n",
                           "\nBlockworld is a game\n", "\nkill by taskkill\n"}) {
    EXPECT_TRUE(
        eventually([&] { return readWholeFile(daemonLog).find(line) != std::string::npos; }, 30))
        << "missing " << quoted(line) << " in\n"
        << readWholeFile(daemonLog);
  }
  ASSERT_FALSE(appStore.terms().empty());
  EXPECT_EQ(appStore.terms().front(), "Blockworld");
  EXPECT_EQ(appStore.bodies().front(), R"({"":""})");
  // Asked once about the game, however many passes found it in front.
  std::size_t blockworldQueries = 0;
  for (const auto& term : appStore.terms()) blockworldQueries += term == "Blockworld";
  EXPECT_EQ(blockworldQueries, 1u);

  ASSERT_EQ(::kill(*init, SIGTERM), 0);
  EXPECT_TRUE(namespaced.waitFor(10).has_value()) << "the namespace's init did not end";
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.waitFor(10), std::optional<int>(0));
}

}  // namespace
