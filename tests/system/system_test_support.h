// Pieces that system tests share: a temporary folder, a background program killed with the
// test, tgservice started on a port of its own choosing, the parent's connection to it and the
// registration of a Mac to a new parent's account.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/testing/tls_certificate.h"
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
// output in `work`/tgservice.log.
class ServiceProcess {
 public:
  ServiceProcess(const fs::path& work, const tg::testing::ThrowawayCertificate& certificate,
                 const std::string& timeScale)
      : log_(work / "tgservice.log"),
        process_({TGSERVICE_PATH, "--db", (work / "service.sqlite").string(), "--cert",
                  certificate.certFile(), "--key", certificate.keyFile(), "--host", "127.0.0.1",
                  "--port", "0", "--time-scale", timeScale},
                 log_) {}

  // Whether tgservice printed its first line within 15 seconds.
  bool started() const {
    return tg::sim::testing::eventually([&] { return output().find('\n') != std::string::npos; },
                                        15);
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
  json post(const std::string& path, const json& body, const std::string& token = "") {
    httplib::Headers headers;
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

// The Mac with the identity `uuid` registered to the parent's account as the setup application
// registers it; the service's answer.
inline json registerMac(ServiceConnection& connection, std::int64_t userId,
                        const std::string& token, const std::string& uuid) {
  return connection.post("/wp-content/plugins/tgdb/updateDeviceInfo.php",
                         {{"userId", userId},
                          {"uuid", uuid},
                          {"accessToken", token},
                          {"childName", "Sam"},
                          {"deviceName", "Sam's MacBook"},
                          {"timezone", "Europe/Stockholm"}});
}

}  // namespace tg::system_test
