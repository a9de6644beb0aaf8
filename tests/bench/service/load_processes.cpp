// The figures of processes as /proc tells them, and the starting of processes, for the load
// benchmark.
#include "tests/bench/service/load_bench_support.h"

extern char** environ;

namespace tg::load_bench {

// Starts program with its arguments, its standard output and error going to log.
pid_t spawn(const std::vector<std::string>& arguments, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A field of /proc/PID/status in kB (0 where it cannot be read).
long statusKB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// The fields of /proc/PID/stat from the third (the state) on, empty where it cannot be read. The
// program's name may hold spaces and parentheses: the fields follow the last ')'.
std::istringstream statFields(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return std::istringstream(end == std::string::npos ? std::string() : stat.substr(end + 2));
}

// The CPU time (user and system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::istringstream fields = statFields(pid);
  std::string field;
  long ticks = 0;
  // state is field 3 here; utime and stime are fields 14 and 15 of the whole line.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of a process and of its children (a PostgreSQL server and its backends).
double cpuSecondsWithChildren(pid_t parent) {
  double total = cpuSeconds(parent);
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    std::istringstream fields = statFields(pid);
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) total += cpuSeconds(pid);
  }
  return total;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

double loadAverage() {
  double one = 0;
  std::istringstream(readText("/proc/loadavg")) >> one;
  return one;
}

// The open-file limit: the soft limit raised to the hard one, and the hard one raised where
// this process may (as root with the right to raise resource limits). Children inherit it.
void raiseFileLimit(std::size_t wanted, bool quiet) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      if (!quiet) std::printf("open-file limit raised to %zu\n", wanted);
      return;
    }
    if (!quiet) {
      std::printf(
          "open-file limit: %llu per process, and this process may not raise it (an instance "
          "holds fewer connections than that)\n",
          static_cast<unsigned long long>(files.rlim_max));
    }
  }
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}
}  // namespace tg::load_bench
