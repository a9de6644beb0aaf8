#include "sim/launchd.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/unique_fd.h"
#include "sim/processes.h"

namespace tg::sim {

namespace {

// Owns a parsed property list.
struct PlistHolder {
  plist_t node = nullptr;
  ~PlistHolder() {
    if (node) plist_free(node);
  }
};

std::optional<std::string> stringOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  free(value);
  return text;
}

bool boolOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::string inRoot(const SimContext& sim, const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  return sim.underRoot(path).string();
}

void log(const LaunchJob& job, const std::string& line) {
  std::fprintf(stderr, "launchd: %s: %s\n", job.label.c_str(), line.c_str());
}

// In the forked run: the file at `path` becomes the stream `target`, opened for appending and
// created (mode 0644, the owner being the job's user) when missing, as launchd does for
// StandardOutPath and StandardErrorPath. Launchd makes no folders; when the file cannot be
// opened it says so in its own log and the job writes into nothing.
void connectOutput(const LaunchJob& job, int target, const std::string& path) {
  tg::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0644));
  if (!fd) {
    std::fprintf(stderr, "launchd: %s: cannot open %s: %s\n", job.label.c_str(), path.c_str(),
                 std::strerror(errno));
    fd.reset(::open("/dev/null", O_WRONLY));
  }
  // Opened as the target itself (the target was closed): it stays open as the job's output.
  if (fd.get() == target) (void)fd.release();
  if (fd) ::dup2(fd.get(), target);
}

// Starts one run of the job in its own process group; returns its pid or -1.
pid_t startRun(const SimContext& sim, const LaunchJob& job) {
  const std::string program = inRoot(sim, job.program);
  std::vector<std::string> argv = job.arguments;
  if (!argv.empty() && argv[0] == job.program) argv[0] = program;
  const std::string out = inRoot(sim, job.standardOutPath);
  const std::string err = inRoot(sim, job.standardErrorPath);
  const std::string workingFolder = sim.underRoot("/").string();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  for (const auto& [name, value] : job.environment) ::setenv(name.c_str(), value.c_str(), 1);
  if (::chdir(workingFolder.c_str()) != 0) {
    // The working folder is a convenience; the job runs from wherever it is.
  }
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
  // Stand-in convenience: without output paths the job's output reaches the stand-in's own
  // log, where launchd would discard it.
  if (!out.empty()) connectOutput(job, STDOUT_FILENO, out);
  if (!err.empty()) connectOutput(job, STDERR_FILENO, err);
  ::close_range(3, ~0U, 0);
  ::execv(program.c_str(), args.data());
  std::fprintf(stderr, "launchd: %s: cannot run %s\n", job.label.c_str(), program.c_str());
  ::_exit(127);
}

}  // namespace

tg::Result<LaunchJob> parseLaunchJob(const std::string& data) {
  PlistHolder root;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root.node);
  if (root.node == nullptr || plist_get_node_type(root.node) != PLIST_DICT) {
    return tg::Failure{"not a property list dictionary"};
  }
  LaunchJob job;
  const auto label = stringOf(plist_dict_get_item(root.node, "Label"));
  if (!label || label->empty()) {
    return tg::Failure{"no Label"};
  }
  job.label = *label;
  plist_t arguments = plist_dict_get_item(root.node, "ProgramArguments");
  if (arguments != nullptr && plist_get_node_type(arguments) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
      const auto argument = stringOf(plist_array_get_item(arguments, i));
      if (!argument) {
        return tg::Failure{"ProgramArguments holds something other than strings"};
      }
      job.arguments.push_back(*argument);
    }
  }
  if (const auto program = stringOf(plist_dict_get_item(root.node, "Program"))) {
    job.program = *program;
    if (job.arguments.empty()) job.arguments.push_back(*program);
  } else if (!job.arguments.empty()) {
    job.program = job.arguments.front();
  }
  if (job.program.empty()) {
    return tg::Failure{"neither Program nor ProgramArguments"};
  }
  job.runAtLoad = boolOf(plist_dict_get_item(root.node, "RunAtLoad"));
  job.abandonProcessGroup = boolOf(plist_dict_get_item(root.node, "AbandonProcessGroup"));
  plist_t interval = plist_dict_get_item(root.node, "StartInterval");
  if (interval != nullptr && plist_get_node_type(interval) == PLIST_UINT) {
    uint64_t seconds = 0;
    plist_get_uint_val(interval, &seconds);
    job.startInterval = static_cast<long>(seconds);
  }
  plist_t environment = plist_dict_get_item(root.node, "EnvironmentVariables");
  if (environment != nullptr && plist_get_node_type(environment) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(environment, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(environment, it, &key, &value);
      if (key == nullptr) break;
      if (const auto text = stringOf(value)) job.environment[key] = *text;
      free(key);
    }
    free(it);
  }
  job.standardOutPath = stringOf(plist_dict_get_item(root.node, "StandardOutPath")).value_or("");
  job.standardErrorPath =
      stringOf(plist_dict_get_item(root.node, "StandardErrorPath")).value_or("");
  return job;
}

tg::Result<LaunchJob> loadLaunchJob(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return tg::Failure{"No such file or directory"};
  }
  return parseLaunchJob(readWholeFile(path));
}

int runLaunchJob(const SimContext& sim, const LaunchJob& job, volatile std::sig_atomic_t& stop) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(job.startInterval) * sim.timeScale)),
      std::chrono::milliseconds(1));
  const auto loadedAt = Clock::now();
  auto nextStart = loadedAt + interval;
  pid_t running = -1;

  auto start = [&] {
    running = startRun(sim, job);
    if (running < 0) {
      log(job, "cannot start");
      return;
    }
    appendEvent(sim, "launchd", {job.label, "start", std::to_string(running)});
  };

  if (job.runAtLoad) start();
  while (!stop) {
    if (running > 0) {
      int status = 0;
      const pid_t done = ::waitpid(running, &status, WNOHANG);
      if (done == running) {
        // Whatever the run left behind in its process group ends with it, unless abandoned.
        if (!job.abandonProcessGroup) ::kill(-running, SIGKILL);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        appendEvent(sim, "launchd", {job.label, "exit", std::to_string(code)});
        running = -1;
      }
    }
    if (job.startInterval > 0 && Clock::now() >= nextStart) {
      // A run that is still going is not started a second time; the interval simply passes.
      if (running < 0) start();
      while (nextStart <= Clock::now()) nextStart += interval;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (running > 0) {
    ::kill(job.abandonProcessGroup ? running : -running, SIGTERM);
    // A run that ignores the request is killed after two seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (::waitpid(running, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(running, SIGKILL);
        ::waitpid(running, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return 0;
}

}  // namespace tg::sim
