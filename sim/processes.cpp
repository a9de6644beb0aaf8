/*
 * Answers questions about processes by reading /proc afresh on each call, and starts programs with
 * fork and exec. A process may end between two reads, so its text can turn out empty, which the
 * readers take to mean that it is gone. spawnDetached learns over a pipe whether the program
 * really started. runAsInit is the other end of that arrangement: where it is the nearest reaper,
 * the orphans that detached starts leave come to it for collection.
 */
#include "sim/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/file_io.h"
#include "common/unique_fd.h"

namespace tg::sim {

namespace fs = std::filesystem;

// An unreadable file and an empty one give the same result, so callers that must tell them apart
// need another way.
std::string readWholeFile(const fs::path& file) {
  tg::Result<std::string> text = tg::readWhole(file);
  return text ? std::move(*text) : std::string();
}

namespace {

// The first `count` fields of /proc/PID/stat after the command name, which stands in
// parentheses and may hold spaces: state, ppid, pgrp, session, tty_nr, tpgid, flags, ...
// Empty when the process is gone.
std::vector<std::string> statFields(int pid, std::size_t count) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis ends the name, because a name may hold one itself: in "7 (a) b) S 1 7"
  // the fields begin at S.
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream words(stat.substr(close + 1));
  for (std::string word; fields.size() < count && words >> word;) fields.push_back(word);
  return fields;
}

// Continues after short writes and gives up silently on an error. It calls nothing but write, so
// the forked child of spawnDetached can use it before exec.
void writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// A zombie keeps its /proc entry until its parent collects it, so the entry alone proves nothing
// and the state letter decides.
bool isProcessAlive(int pid) {
  if (pid <= 0) return false;
  const auto fields = statFields(pid, 1);
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// The flags are field 6 counted from the state as 0, hence seven fields. The kernel sets the mark
// at fork and clears it at exec: flags 4194368 (0x400040) give true, 4194304 (0x400000) false. A
// process that is gone also gives false.
bool isForkedWithoutExec(int pid) {
  const auto fields = statFields(pid, 7);
  constexpr unsigned long kForkedNoExec = 0x40;  // PF_FORKNOEXEC
  return fields.size() > 6 && (std::strtoul(fields[6].c_str(), nullptr, 10) & kForkedNoExec) != 0;
}

namespace {

// The name between the parentheses of /proc/PID/stat, which may itself hold spaces and
// parentheses; absent when the process is gone.
std::optional<std::string> statName(const std::string& stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return stat.substr(open + 1, close - open - 1);
}

struct StatView {
  std::string name;
  std::vector<std::string> fields;  // state, ppid, pgrp, session, tty_nr, tpgid, flags
};

// Name and fields come from one read of the file, so they describe the same moment. Fewer than
// seven fields count as no process, which lets settled index field 6 without a check.
std::optional<StatView> readStat(int pid) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::optional<std::string> name = statName(stat);
  if (!name) return std::nullopt;
  StatView view{*name, {}};
  std::istringstream words(stat.substr(stat.rfind(')') + 1));
  for (std::string word; view.fields.size() < 7 && words >> word;) view.fields.push_back(word);
  if (view.fields.size() < 7) return std::nullopt;
  return view;
}

bool settled(const StatView& view) {
  constexpr unsigned long kForkedNoExec = 0x40;  // PF_FORKNOEXEC
  const std::string& state = view.fields[0];
  if (state == "Z" || state == "X") return false;
  return (std::strtoul(view.fields[6].c_str(), nullptr, 10) & kForkedNoExec) == 0;
}

}  // namespace

std::vector<int> processIds() {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Requires digits up to the end of the entry's name, so entries such as "self" or "meminfo"
    // are passed over.
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  // readdir promises no order, so the ascending order comes from this sort.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<ProcessIdentity> settledProcess(int pid) {
  const std::optional<StatView> before = readStat(pid);
  if (!before || !settled(*before)) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string cmdline = readWholeFile(base + "/cmdline");
  const std::string status = readWholeFile(base + "/status");
  const std::optional<StatView> after = readStat(pid);
  // A process may exec another program between the two reads with its fork mark clear both times.
  // The changed name reveals it, and the mixed data is dropped; a caller can ask again.
  if (!after || !settled(*after) || after->name != before->name) return std::nullopt;

  ProcessIdentity identity;
  identity.pid = pid;
  identity.parent = std::atoi(before->fields[1].c_str());
  identity.name = before->name;
  const auto uid = status.find("\nUid:");
  if (uid == std::string::npos) return std::nullopt;
  // The line break in the search text ties the match to the start of a line, and 5 skips "\nUid:".
  // The number is read after the tab: "Uid:\t501\t0" gives 501, the real user, which comes first.
  identity.realUser = static_cast<unsigned>(std::strtoul(status.c_str() + uid + 5, nullptr, 10));
  std::size_t start = 0;
  // Each argument ends with a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b". The
  // last NUL adds no extra argument, because start then equals the size.
  while (start < cmdline.size()) {
    const auto nul = cmdline.find('\0', start);
    const auto stop = nul == std::string::npos ? cmdline.size() : nul;
    identity.argv.push_back(cmdline.substr(start, stop - start));
    start = stop + 1;
  }
  return identity;
}

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> result;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return result;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const std::string cmdline = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    // Kernel threads have an empty command line, so they are left out here although processIds
    // lists them.
    if (cmdline.empty() || !isProcessAlive(static_cast<int>(pid))) continue;
    ProcessInfo info;
    info.pid = static_cast<int>(pid);
    std::size_t start = 0;
    while (start < cmdline.size()) {
      const auto nul = cmdline.find('\0', start);
      const auto stop = nul == std::string::npos ? cmdline.size() : nul;
      info.argv.push_back(cmdline.substr(start, stop - start));
      start = stop + 1;
    }
    result.push_back(std::move(info));
  }
  ::closedir(proc);
  return result;
}

std::optional<fs::path> bundleOfExecutable(const std::string& path) {
  const std::string marker = ".app/Contents/MacOS/";
  const auto at = path.rfind(marker);
  // Searching from the end picks the innermost bundle when one lies inside another.
  // "/Applications/A.app/Contents/MacOS/a" gives "/Applications/A.app", the 4 keeping ".app"; a
  // further slash after the marker gives nothing.
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = path.substr(at + marker.size());
  if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
  return fs::path(path.substr(0, at + 4));
}

// The pipe carries up to two messages: the program's own process id, then errno if exec failed. A
// successful exec closes the write end, so an id followed by end of file means success.
tg::Result<int> spawnDetached(const fs::path& file, const std::vector<std::string>& argv,
                              const fs::path& logFile) {
  if (argv.empty()) return tg::Failure{"no program"};
  // Built before the fork, so the child need not allocate memory. The pointers borrow the strings
  // of argv, which outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string program = file.string();
  const std::string log = logFile.string();

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return tg::Failure{std::strerror(errno)};
  tg::UniqueFd reader(ends[0]);
  tg::UniqueFd writer(ends[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return tg::Failure{std::strerror(errno)};
  if (middle == 0) {
    // The middle process starts a new session and leaves at once, so the program is adopted
    // by the init process of its PID namespace and never becomes the caller's child.
    reader.reset();
    ::setsid();
    const pid_t program_pid = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the caller, which would
    // otherwise run or be flushed a second time.
    if (program_pid != 0) ::_exit(program_pid < 0 ? 1 : 0);
    // Blocked and ignored signals survive exec, so without this reset the program would inherit
    // the caller's choices.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = log.empty() ? ::open("/dev/null", O_WRONLY)
                                : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    // Nothing of the caller stays open in the program (a caller's output pipe above all,
    // which would otherwise keep the caller's reader waiting for the program to end).
    if (writer.get() > 3) ::close_range(3, static_cast<unsigned>(writer.get()) - 1, 0);
    ::close_range(static_cast<unsigned>(writer.get()) + 1, ~0U, 0);
    // Sent by the program's process itself, because the caller's fork returned only the id of the
    // middle process.
    const pid_t self = ::getpid();
    writeAll(writer.get(), &self, sizeof self);
    ::execv(program.c_str(), args.data());
    // Saved at once, since the write may change errno.
    const int failure = errno;
    writeAll(writer.get(), &failure, sizeof failure);
    ::_exit(127);
  }
  // The caller's copy of the write end must be closed before reading, or the pipe would never
  // reach end of file and the second read would wait forever.
  writer.reset();
  int status = 0;
  // Collects the middle process so that it leaves no zombie; it exits right after its fork, so the
  // wait is short.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = 0;
  int failure = 0;
  ssize_t got = ::read(reader.get(), &started, sizeof started);
  const bool havePid = got == static_cast<ssize_t>(sizeof started);
  // Blocks until exec closes the pipe or the child reports its error, so the caller returns only
  // once the outcome is known.
  got = havePid ? ::read(reader.get(), &failure, sizeof failure) : 0;
  reader.reset();
  if (!havePid) return tg::Failure{"cannot start " + program};
  if (got == static_cast<ssize_t>(sizeof failure)) {
    return tg::Failure{program + ": " + std::strerror(failure)};
  }
  return started;
}

// Besides the command's own status it returns 2 for an empty command, 1 when fork or waiting
// fails, and 127 when the program cannot be executed.
int runAsInit(const std::vector<std::string>& command, volatile std::sig_atomic_t& stop) {
  if (command.empty()) return 2;
  // Outside a PID namespace this makes the orphans of the command ours all the same.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::vector<char*> args;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "macsim init: %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  bool forwarded = false;
  for (;;) {
    int status = 0;
    // Waits for any child, not just the command: the status of an adopted orphan is dropped and
    // the loop goes on.
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno != EINTR) return 1;
      // The flag is looked at only after an interrupted wait, so the handler that sets it must be
      // installed without SA_RESTART. SIGTERM goes to the command once, however many signals
      // follow.
      if (stop && !forwarded) {
        ::kill(child, SIGTERM);
        forwarded = true;
      }
      continue;
    }
    // Death by a signal is reported the way a shell does: SIGTERM, number 15, gives 143.
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

}  // namespace tg::sim
