// The processes of a system test: a temporary folder, a background program killed with the
// test, and the Mac's processes as the tests look at them.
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

#include <nlohmann/json.hpp>

#include "common/text_lines.h"
#include "sim/processes.h"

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

}  // namespace tg::system_test
