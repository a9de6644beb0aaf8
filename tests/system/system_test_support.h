// Pieces that system tests share: a temporary folder, a background program killed with the
// test, tgservice started on a port of its own choosing, the parent's connection to it, the
// registration of a Mac to a new parent's account, the installation of the built programs, the
// Mac's processes as the tests look at them, and `SystemTest`, the fixture that puts these
// together for one scenario.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "common/text_lines.h"
#include "common/time_zone.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"

extern char** environ;

namespace tg::system_test {

namespace fs = std::filesystem;
using nlohmann::json;

// A temporary folder, removed with everything in it; its name starts with `prefix`.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix = "tg-installation") {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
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

// A program the test runs in the background with its output in a file. It is killed when the
// test process ends (so nothing outlives a crashed test) and when this object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const fs::path& log,
               const std::vector<std::string>& extraEnvironment = {}) {
    // Everything the child needs is built before the fork.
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

  // Waits up to `seconds` for the end; the exit status (128 + signal when killed), or absent
  // while it still runs.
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

// The namespace's init: the one child of `unshare --fork`.
inline std::optional<pid_t> childOf(pid_t pid) {
  const std::string children = tg::sim::readWholeFile("/proc/" + std::to_string(pid) + "/task/" +
                                                      std::to_string(pid) + "/children");
  if (children.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(children));
}

// The first line tgservice prints once it listens; the port follows it.
constexpr const char* kServiceListening = "tgservice listening on https://127.0.0.1:";

// tgservice on 127.0.0.1, on a port of its own choosing, with its database in `work` and its
// output in `work`/tgservice.log; `options` are further command-line options.
class ServiceProcess {
 public:
  ServiceProcess(const fs::path& work, const tg::testing::ThrowawayCertificate& certificate,
                 const std::string& timeScale, const std::vector<std::string>& options = {})
      : log_(work / "tgservice.log"),
        process_(commandLine(work, certificate, timeScale, options), log_) {}

  // Whether tgservice printed its first line within 30 seconds.
  bool started() const {
    return tg::sim::testing::eventually([&] { return output().find('\n') != std::string::npos; },
                                        30);
  }
  // The port its first line names; 0 when the first line is not the listening line.
  int port() const {
    const std::string firstLine = output();
    const std::string listening = kServiceListening;
    if (firstLine.rfind(listening, 0) != 0) return 0;
    return std::stoi(firstLine.substr(listening.size()));
  }
  std::string output() const { return tg::sim::readWholeFile(log_); }
  const fs::path& log() const { return log_; }
  pid_t pid() const { return process_.pid(); }
  std::optional<int> waitFor(double seconds) { return process_.waitFor(seconds); }

 private:
  static std::vector<std::string> commandLine(const fs::path& work,
                                              const tg::testing::ThrowawayCertificate& certificate,
                                              const std::string& timeScale,
                                              const std::vector<std::string>& options) {
    std::vector<std::string> argv{TGSERVICE_PATH,
                                  "--db",
                                  (work / "service.sqlite").string(),
                                  "--cert",
                                  certificate.certFile(),
                                  "--key",
                                  certificate.keyFile(),
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  "0",
                                  "--time-scale",
                                  timeScale};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  fs::path log_;
  ChildProcess process_;
};

// The parent's side of the service, and the setup application's requests.
class ServiceConnection {
 public:
  ServiceConnection(int port, const std::string& caFile) : client_("127.0.0.1", port) {
    client_.set_ca_cert_path(caFile.c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_connection_timeout(5);
    client_.set_read_timeout(15);
  }

  // The answer's JSON, or null when no answer or no JSON arrived.
  json post(const std::string& path, const json& body, const std::string& token = "",
            httplib::Headers headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return parsed(client_.Post(path, headers, body.dump(), "application/json"));
  }
  json get(const std::string& path, const std::string& token) {
    return parsed(client_.Get(path, {{"Authorization", "Bearer " + token}}));
  }

 private:
  static json parsed(const httplib::Result& result) {
    if (!result) return nullptr;
    return json::parse(result->body, nullptr, false);
  }
  httplib::SSLClient client_;
};

// A new parent's account, registered as the setup application registers it; the service's
// answer.
inline json registerParent(ServiceConnection& connection) {
  return connection.post("/wp-json/custom-register/register",
                         {{"firstname", "Dana"},
                          {"lastname", "Lindqvist"},
                          {"email", "dana@example.org"},
                          {"password", "correct horse battery"}});
}

// A time zone in which the moment is at least half an hour after midnight and an hour before
// the next (room for a bedtime to start some minutes later and last half an hour) and, when
// `weekday` is set, a weekday; absent when no zone has it.
inline std::optional<std::string> zoneWhere(std::int64_t now, bool weekday) {
  std::vector<std::string> zones{"Europe/Stockholm"};
  for (int offset = -14; offset <= 12; ++offset)
    zones.push_back(offset == 0
                        ? "Etc/GMT"
                        : "Etc/GMT" + std::string(offset > 0 ? "+" : "") + std::to_string(offset));
  for (const auto& zone : zones) {
    const std::int64_t intoDay = now - tg::startOfDay(now, zone);
    if (intoDay < 1800 || intoDay > 86400 - 3600) continue;
    const std::string day = tg::formatInZone(now, zone, "%u");
    if (weekday && (day == "6" || day == "7")) continue;
    return zone;
  }
  return std::nullopt;
}

// The Mac with the identity `uuid` registered to the parent's account as the setup application
// registers it; the service's answer.
// `publicKey`, when given, is the Mac's public device key sent beside it. The Mac's time zone
// is Stockholm's, unless its midnight is near: then one where the test's hour stays within one
// day, so that no test sees the Mac's day change under it.
inline json registerMac(ServiceConnection& connection, std::int64_t userId,
                        const std::string& token, const std::string& uuid,
                        const std::string& publicKey = "") {
  httplib::Headers headers;
  if (!publicKey.empty()) headers.emplace("X-TG-Device-Key", publicKey);
  return connection.post(
      "/wp-content/plugins/tgdb/updateDeviceInfo.php",
      {{"userId", userId},
       {"uuid", uuid},
       {"accessToken", token},
       {"childName", "Sam"},
       {"deviceName", "Sam's MacBook"},
       {"timezone", zoneWhere(::time(nullptr), false).value_or("Europe/Stockholm")}},
      "", headers);
}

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

inline std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

inline std::vector<std::string> commandLineOf(pid_t pid) {
  std::vector<std::string> args;
  std::string arg;
  for (char c : tg::sim::readWholeFile("/proc/" + std::to_string(pid) + "/cmdline")) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  return args;
}

// The real user of a process; absent when it has ended.
inline std::optional<unsigned> realUserOf(pid_t pid) {
  const std::string status = tg::sim::readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
}

// The kernel's name of a process (the name of its program file).
inline std::string nameOf(pid_t pid) {
  const std::string stat = tg::sim::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  return stat.substr(open + 1, close - open - 1);
}

// Live Wardend processes of this simulated Mac: root's processes whose program lies inside the
// Mac's root. A process that was forked but has not yet run its own program still shows its
// parent's command line; it is a command the daemon is starting, not a daemon, so it is left
// out. The mark is read before the command line: once clear, it stays clear.
inline std::vector<pid_t> wardendProcesses(const fs::path& root) {
  std::vector<pid_t> found;
  const std::string prefix = root.string() + "/";
  for (pid_t pid : allProcesses()) {
    if (!tg::sim::isProcessAlive(pid) || tg::sim::isForkedWithoutExec(pid)) continue;
    if (realUserOf(pid) != 0u) continue;
    const auto args = commandLineOf(pid);
    if (!args.empty() && args[0].rfind(prefix, 0) == 0 && fs::path(args[0]).filename() == "Wardend")
      found.push_back(pid);
  }
  return found;
}

// Live processes of the user whose command line contains the text.
inline std::vector<pid_t> processesOf(unsigned user, const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : allProcesses()) {
    if (!tg::sim::isProcessAlive(pid) || realUserOf(pid) != user) continue;
    std::string line;
    for (const auto& arg : commandLineOf(pid)) line += arg + " ";
    if (line.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The number a process has inside its own PID namespace (the last of its NSpid line).
inline std::optional<pid_t> pidInsideNamespace(pid_t pid) {
  const std::string status = tg::sim::readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nNSpid:");
  if (at == std::string::npos) return std::nullopt;
  const auto end = status.find('\n', at + 1);
  const std::string line = status.substr(at + 7, end - at - 7);
  const auto last = line.find_last_of(" \t");
  return static_cast<pid_t>(std::stol(last == std::string::npos ? line : line.substr(last + 1)));
}

inline std::string pidNamespaceOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
}

inline std::size_t processesInNamespace(const std::string& pidNamespace) {
  std::size_t count = 0;
  for (pid_t pid : allProcesses()) count += pidNamespaceOf(pid) == pidNamespace ? 1 : 0;
  return count;
}

// A program file that everybody may run.
inline void writeProgram(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The messages Pleabox showed the child, in order.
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
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the Mac's root programs own their files and end programs with sudo kill: "
                      "run as root";
    if (tg::sim::testing::runCommand("unshare --pid --fork --mount-proc true").status != 0)
      GTEST_SKIP() << "PID namespaces are not permitted here (unshare failed)";
  }

  void TearDown() override {
    // The Mac's processes end before the service, and the Mac's folder goes after both.
    if (init_) ::kill(*init_, SIGKILL);
    namespaced_.reset();
    service_.reset();
    mac_.reset();
  }

  // tgservice, running `timeScale` times real time with the further command-line options, and
  // the parent's connection to it.
  void startService(const std::string& timeScale, const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(certificate_.ok()) << "openssl could not make a certificate";
    service_ = std::make_unique<ServiceProcess>(work_.path(), certificate_, timeScale, options);
    ASSERT_TRUE(service_->started()) << "tgservice did not start";
    port_ = service_->port();
    ASSERT_NE(port_, 0) << service_->output();
    connection_ = std::make_unique<ServiceConnection>(port_, certificate_.certFile());
  }

  std::string serviceURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A new simulated Mac; its tools come first on this process's PATH from now on.
  void makeMac(const std::string& timeScale) {
    mac_ = std::make_unique<tg::sim::testing::SimulatedMac>(timeScale);
  }

  // The parent's account, and the Mac with the identity its ioreg reports registered to it as
  // the setup application does it.
  void registerThisMac() {
    const auto identity = tg::sim::testing::runCommand(std::string(tg::kDeviceUUIDCommand));
    ASSERT_EQ(identity.status, 0) << identity.err;
    const auto lines = tg::splitAtNewlines(identity.out);
    uuid_ = lines.empty() ? "" : lines[0];
    ASSERT_EQ(uuid_, mac_->state()["platformUUID"]);
    const json account = registerParent(*connection_);
    ASSERT_EQ(account.value("status", ""), "success") << account.dump();
    userId_ = account["data"]["userId"];
    token_ = account["data"]["accessToken"];
    const json device = registerMac(*connection_, userId_, token_, uuid_);
    ASSERT_EQ(device.value("status", ""), "success") << device.dump();
    dbID_ = device["data"]["dbID"];
  }

  std::string devicePath() const { return "/api/devices/" + std::to_string(dbID_); }
  // The parent's view of the Mac.
  json deviceView() { return connection_->get(devicePath(), token_); }
  // The parent changes the Mac's settings; the service's answer.
  json setPolicy(const json& settings) {
    return connection_->post(devicePath() + "/policy", settings, token_);
  }

#if defined(PACKAGING_DIR)
  // What the installation appends to the hosts file for the adult list.
  static std::string adultEntries() {
    std::string entries;
    for (const auto& domain :
         tg::splitAtNewlines(tg::sim::readWholeFile(fs::path(PACKAGING_DIR) / "pdomains.txt"))) {
      if (domain.empty()) continue;
      entries += "127.0.0.1 " + domain + "\n127.0.0.1 www." + domain + "\n";
    }
    return entries;
  }
#endif

#if defined(PACKAGING_DIR) && defined(WARDEND_PATH) && defined(WARDKEEP_PATH) && \
    defined(MACSIM_PATH)
  // Installs the built programs into the Mac, with stand-ins for the two applications: the
  // setup application stays open until it is quit; Pleabox ends at once. `setupApplication`,
  // when given, is the setup application's program instead. The setup application's stand-in
  // is a copy of macsim, which started from inside a bundle is that application's idle
  // process: Wardkeep knows the setup application by the executable its process runs, which for
  // a script would be the shell.
  void install(fs::path setupApplication = {}) {
    fs::path tallyguard = std::move(setupApplication);
    if (tallyguard.empty()) {
      tallyguard = work_.path() / "standins/Tallyguard";
      fs::create_directories(tallyguard.parent_path());
      fs::copy_file(MACSIM_PATH, tallyguard, fs::copy_options::overwrite_existing);
    }
    const fs::path pleabox = work_.path() / "standins/Pleabox";
    writeProgram(pleabox, "#!/bin/sh\nexit 0\n");
    using tg::sim::testing::quoted;
    const auto installed = tg::sim::testing::runCommand(
        quoted(std::string(PACKAGING_DIR) + "/install-into") + " " + quoted(mac_->root().string()) +
        " --wardend " + quoted(WARDEND_PATH) + " --wardkeep " + quoted(WARDKEEP_PATH) +
        " --tallyguard " + quoted(tallyguard.string()) + " --pleabox " + quoted(pleabox.string()));
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(fs::exists(mac_->path(std::string(kSupport) + "/newInstall")));
  }
#endif

#if defined(MACSIM_PATH)
  // Boots the Mac in a PID namespace of its own, its init running `command` with its output in
  // `log`; the Mac's programs reach the service, and the App Store search goes nowhere unless
  // `environment` names one.
  void bootMac(const std::vector<std::string>& command, const fs::path& log,
               std::vector<std::string> environment = {}) {
    std::vector<std::string> argv{"unshare",      "--pid",     "--fork", "--mount-proc",
                                  "--kill-child", MACSIM_PATH, "init"};
    argv.insert(argv.end(), command.begin(), command.end());
    environment.insert(environment.end(), {"TALLYGUARD_SERVICE_URL=" + serviceURL(),
                                           "TALLYGUARD_CA_FILE=" + certificate_.certFile()});
    // An App Store the test gives stands in for the public one; otherwise the search goes
    // nowhere.
    const bool appStoreGiven = std::any_of(
        environment.begin(), environment.end(),
        [](const std::string& entry) { return entry.rfind("TALLYGUARD_APPSTORE_URL=", 0) == 0; });
    if (!appStoreGiven) environment.push_back("TALLYGUARD_APPSTORE_URL=https://127.0.0.1:9");
    namespaced_ = std::make_unique<ChildProcess>(argv, log, environment);
    ASSERT_TRUE(tg::sim::testing::eventually(
        [&] { return (init_ = childOf(namespaced_->pid())).has_value(); }, 30));
    ASSERT_TRUE(tg::sim::testing::eventually([&] {
      const std::string own = pidNamespaceOf(*init_);
      return !own.empty() && own != pidNamespaceOf(::getpid());
    }));
  }

  // Boots the Mac with its init running the bash script. The script is a file, so that no
  // command line in the namespace names what the programs look for.
  void bootMacWithScript(const std::string& script, std::vector<std::string> environment = {}) {
    const fs::path file = work_.path() / "mac.sh";
    std::ofstream(file) << script;
    bootMac({"/bin/bash", file.string()}, work_.path() / "namespace.log", std::move(environment));
  }
#endif

#if defined(MACSIM_PATH) && defined(WARDEND_PATH) && defined(PACKAGING_DIR)
  // What Wardend needs of an installation when it runs on its own: the install folder, the
  // block lists in /etc and Pleabox, which the scripted child of the simulated Mac plays.
  void placeDaemonFiles() {
    const fs::path support = mac_->path(kSupport);
    fs::create_directories(support);
    fs::permissions(support, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const char* list : {"gdomains.txt", "pdomains.txt"})
      fs::copy_file(fs::path(PACKAGING_DIR) / list, mac_->path(std::string("/etc/") + list));
    mac_->macsim("install Pleabox com.quorvel.pleabox " +
                 tg::sim::testing::quoted((support / "Pleabox.app").string()));
  }

  // Boots the Mac with Wardend as the command of its init, its output in `daemonLog()`.
  // `script`, when given, runs first (a bash script, for what the child does meanwhile).
  void bootDaemon(const std::string& script = "", std::vector<std::string> environment = {}) {
    const fs::path file = work_.path() / "mac.sh";
    std::ofstream(file) << script << "exec \"$WARDEND\"\n";
    environment.push_back("WARDEND=" + std::string(WARDEND_PATH));
    bootMac({"/bin/bash", file.string()}, daemonLogFile(), std::move(environment));
  }
  fs::path daemonLogFile() const {
    return work_.path() / "wardend.log";
  }
  std::string daemonLog() const {
    return tg::sim::readWholeFile(daemonLogFile());
  }
  // Whether the daemon printed the line.
  bool logged(const std::string& line) const {
    return ("\n" + daemonLog()).find("\n" + line + "\n") != std::string::npos;
  }
  // The first place of the line in the daemon's log from `from` on; npos when it is not there.
  std::size_t loggedAt(const std::string& line, std::size_t from = 0) const {
    return ("\n" + daemonLog()).find("\n" + line + "\n", from);
  }
#endif

  // A command line that runs `argv` inside the Mac's namespace as root.
  std::vector<std::string> inMac(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"nsenter", "--target", std::to_string(init_.value_or(0)),
                                  "--pid",   "--mount",  "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  // Runs the shell command inside the Mac as the child, in its own login session: an
  // unprivileged user, without root's groups. The command's result.
  tg::sim::testing::CommandResult runAsChild(const std::string& command) const {
    using tg::sim::testing::quoted;
    return tg::sim::testing::runCommand(
        "nsenter --target " + std::to_string(init_.value_or(0)) +
        " --pid --mount -- setpriv --reuid=" + std::to_string(kChildUser) + " --regid=" +
        std::to_string(kChildUser) + " --clear-groups -- /bin/sh -c " + quoted(command));
  }

  // Waits up to `seconds` for `count` more Wardkeep passes of the launchd stand-in.
  void waitForPasses(std::size_t count, double seconds = 30) {
    const std::size_t before = wardkeepPasses(*mac_);
    ASSERT_TRUE(tg::sim::testing::eventually(
        [&] { return wardkeepPasses(*mac_) >= before + count; }, seconds))
        << "fewer than " << count << " Wardkeep passes in " << seconds << " seconds";
  }

  // The log the launch-daemon job writes: Wardkeep's and Wardend's lines.
  std::string macLog() const {
    return tg::sim::readWholeFile(mac_->path(kMacLog));
  }

  // The end: the namespace's init, told to stop, ends its command and takes every process of the
  // Mac with it; then the service stops by itself when told.
  void shutDown() {
    ASSERT_TRUE(init_.has_value());
    ASSERT_EQ(::kill(*init_, SIGTERM), 0);
    ASSERT_TRUE(namespaced_->waitFor(10).has_value()) << "the namespace's init did not end";
    init_.reset();
    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    EXPECT_EQ(service_->waitFor(10), std::optional<int>(0));
  }

  TemporaryFolder work_{"tg-system"};
  tg::testing::ThrowawayCertificate certificate_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ServiceConnection> connection_;
  int port_ = 0;
  std::unique_ptr<tg::sim::testing::SimulatedMac> mac_;
  std::string uuid_;
  std::int64_t userId_ = 0;
  std::string token_;
  std::int64_t dbID_ = 0;
  std::unique_ptr<ChildProcess> namespaced_;
  std::optional<pid_t> init_;
};

}  // namespace tg::system_test
