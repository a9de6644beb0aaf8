// A simulated Mac for tests: a sandbox root made by `macsim sandbox`, its environment set in
// this process (so the production runners find the stand-ins first on PATH), and every
// application process it started ended when it goes away.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "sim/processes.h"

namespace tg::sim::testing {

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Single quotes for the shell.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line with bash, capturing standard output, standard error and exit status.
inline CommandResult runCommand(const std::string& commandLine) {
  char errName[] = "/tmp/macsim-test-err-XXXXXX";
  if (!tg::UniqueFd(::mkstemp(errName))) throw std::runtime_error("mkstemp failed");
  const std::string line = "/bin/bash -c " + quoted(commandLine) + " 2>" + errName;
  CommandResult result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = readWholeFile(errName);
  std::filesystem::remove(errName);
  return result;
}

// Polls the condition every 10 ms for up to `seconds`; true once it holds. The bound is
// generous (it costs nothing when the condition comes true) because a busy machine can delay
// what a test waits for by seconds.
inline bool eventually(const std::function<bool()>& condition, double seconds = 30.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class SimulatedMac {
 public:
  explicit SimulatedMac(const std::string& timeScale = "1", const std::string& options = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "macsim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const auto made = runCommand(quoted(MACSIM_PATH) + " sandbox " + quoted(root_.string()) +
                                 " --env --time-scale " + timeScale + " " + options);
    if (made.status != 0) throw std::runtime_error("macsim sandbox failed: " + made.err);
    std::istringstream lines(made.out);
    std::string entry;
    while (std::getline(lines, entry)) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

  ~SimulatedMac() {
    (void)runCommand("macsim quit-all");
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SimulatedMac(const SimulatedMac&) = delete;
  SimulatedMac& operator=(const SimulatedMac&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(const std::string& fixed) const { return root_ / fixed.substr(1); }

  // Runs `macsim ARGS` inside this Mac; throws when it fails.
  std::string macsim(const std::string& args) const {
    const auto result = runCommand("macsim " + args);
    if (result.status != 0) throw std::runtime_error("macsim " + args + ": " + result.err);
    return result.out;
  }

  nlohmann::json state() const { return nlohmann::json::parse(macsim("state")); }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> all;
    std::istringstream lines(macsim("events"));
    std::string line;
    while (std::getline(lines, line)) all.push_back(nlohmann::json::parse(line));
    return all;
  }

  // Events of one tool whose arguments are exactly these.
  std::size_t countEvents(const std::string& tool, const std::vector<std::string>& args) const {
    std::size_t count = 0;
    for (const auto& event : events()) {
      if (event["tool"] == tool && event["args"] == nlohmann::json(args)) ++count;
    }
    return count;
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tg::sim::testing
