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
#include "sim/tests/simulated_mac.h"

extern char** environ;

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

// The simulated Mac and the service run twenty times faster than real time: a pass of 11
// seconds takes about half a real second.
constexpr const char* kTimeScale = "0.05";

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "tg-gameguard-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A program run in the background with its output in a file; killed with the test process and
// when this object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const fs::path& log,
               const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string logFile = log.string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::close_range(3, ~0U, 0);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      (void)waitFor(10);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::optional<int> waitFor(double seconds) {
    if (ended_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

json parsed(const httplib::Result& result) {
  if (!result) return nullptr;
  return json::parse(result->body, nullptr, false);
}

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

// The namespace's init: the one child of `unshare --fork`.
std::optional<pid_t> childOf(pid_t pid) {
  const std::string children =
      readWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (children.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(children));
}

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
  TemporaryFolder work;
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a certificate";

  const fs::path serviceLog = work.path() / "tgservice.log";
  ChildProcess service({TGSERVICE_PATH, "--db", (work.path() / "service.sqlite").string(), "--cert",
                        certificate.certFile(), "--key", certificate.keyFile(), "--host",
                        "127.0.0.1", "--port", "0", "--time-scale", kTimeScale},
                       serviceLog);
  const std::string listening = "tgservice listening on https://127.0.0.1:";
  ASSERT_TRUE(
      eventually([&] { return readWholeFile(serviceLog).find('\n') != std::string::npos; }, 15))
      << "tgservice did not start";
  ASSERT_THAT(readWholeFile(serviceLog), StartsWith(listening));
  const int port = std::stoi(readWholeFile(serviceLog).substr(listening.size()));
  httplib::SSLClient parent("127.0.0.1", port);
  parent.set_ca_cert_path(certificate.certFile().c_str());
  parent.enable_server_certificate_verification(true);
  parent.set_read_timeout(15);

  const StubAppStore appStore(certificate);
  ASSERT_TRUE(appStore.ok());

  SimulatedMac mac(kTimeScale);
  mac.macsim("install Roblox com.roblox.RobloxPlayer");
  mac.macsim("install Blockworld com.example.blockworld");
  const auto identity = runCommand(std::string(tg::kDeviceUUIDCommand));
  ASSERT_EQ(identity.status, 0) << identity.err;
  const std::string uuid = identity.out.substr(0, identity.out.find('\n'));

  // The parent's account with this Mac, monitoring on and games allowed.
  const json account = parsed(parent.Post("/wp-json/custom-register/register",
                                          json{{"firstname", "Dana"},
                                               {"lastname", "Lindqvist"},
                                               {"email", "dana@example.org"},
                                               {"password", "correct horse battery"}}
                                              .dump(),
                                          "application/json"));
  ASSERT_EQ(account.value("status", ""), "success") << account.dump();
  const std::string token = account["data"]["accessToken"];
  const json device = parsed(parent.Post("/wp-content/plugins/tgdb/updateDeviceInfo.php",
                                         json{{"userId", account["data"]["userId"]},
                                              {"uuid", uuid},
                                              {"accessToken", token},
                                              {"childName", "Sam"},
                                              {"deviceName", "Sam's MacBook"},
                                              {"timezone", "Europe/Stockholm"}}
                                             .dump(),
                                         "application/json"));
  ASSERT_EQ(device.value("status", ""), "success") << device.dump();
  const std::string policyPath =
      "/api/devices/" + std::to_string(device["data"]["dbID"].get<std::int64_t>()) + "/policy";
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  const auto setPolicy = [&](const json& settings) {
    return parsed(parent.Post(policyPath, bearer, settings.dump(), "application/json"));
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
  ASSERT_TRUE(eventually([&] { return (init = childOf(namespaced.pid())).has_value(); }, 10));

  const auto running = [&](const std::string& app) {
    return isRunning(mac.path("/Applications/" + app + ".app/Contents/MacOS/").string());
  };
  // While games are allowed the guard ends nothing and asks the App Store nothing.
  const auto passes = [&] {
    std::size_t count = 0;
    const std::string log = readWholeFile(daemonLog);
    for (auto at = log.find("about to taskkill"); at != std::string::npos;
         at = log.find("about to taskkill", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(eventually([&] { return passes() >= 2; }, 30)) << readWholeFile(daemonLog);
  EXPECT_TRUE(running("Roblox"));
  EXPECT_TRUE(running("Blockworld"));
  EXPECT_TRUE(appStore.terms().empty());

  // The parent blocks games: the next report brings the change, the pass after applies it.
  ASSERT_EQ(setPolicy({{"mainswitch_gaming", true}}).value("status", ""), "success");
  EXPECT_TRUE(eventually([&] { return !running("Roblox") && !running("Blockworld"); }, 30))
      << readWholeFile(daemonLog);

  const std::string log = readWholeFile(daemonLog);
  EXPECT_THAT(log, HasSubstr("\nappCategory Games\n"));
  EXPECT_THAT(log, HasSubstr("\nnewAppsList ;Blockworld:Games\n"));
  EXPECT_THAT(log, HasSubstr("\nBlockworld is a game\n"));
  EXPECT_THAT(log, HasSubstr("\nkill by taskkill\n"));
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
