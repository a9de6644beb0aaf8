#include "common/platform/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/platform/console.h"
#include "common/unique_fd.h"

extern char** environ;

namespace tg {

namespace {

// The shell that runs command lines. On a Mac /bin/sh is bash; elsewhere bash is named
// explicitly so that the same command lines (double-bracket tests) behave alike.
#ifdef __APPLE__
constexpr const char* kShell = "/bin/sh";
#else
constexpr const char* kShell = "/bin/bash";
#endif

struct Captured {
  bool started = false;
  int startError = 0;
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// The two ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

#if !defined(__linux__)
// Descriptors are inherited by every program the process starts, from whichever thread, so one
// lock serves the whole process: pipes are made and marked close-on-exec, and programs spawned,
// only while it is held, and no spawn can pass on a pipe end that is not marked yet.
std::mutex& spawnLock() {
  static std::mutex lock;
  return lock;
}
#endif

// A pipe whose two ends no started program inherits. Where pipe2 exists (Linux) it makes the
// pipe and marks it in one step; elsewhere (macOS) the caller holds the spawn lock. False, with
// errno set, when no pipe could be made.
bool makeCloseOnExecPipe(Pipe& pipe) {
  int fds[2] = {-1, -1};
#if !defined(__linux__)
  if (::pipe(fds) != 0) return false;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    const int error = errno;
    readEnd.reset();
    writeEnd.reset();
    errno = error;
    return false;
  }
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
#endif
  pipe.read = std::move(readEnd);
  pipe.write = std::move(writeEnd);
  return true;
}

// Starts argv[0] (looked up on PATH when it has no slash) with standard output on a pipe, and
// standard error on a second pipe when captureErr is set; reads both to end of file, then waits.
Captured spawnAndCapture(const std::vector<std::string>& argv, bool captureErr) {
  Captured result;
  Pipe outPipe;
  Pipe errPipe;
#if !defined(__linux__)
  std::unique_lock<std::mutex> spawning(spawnLock());
#endif
  if (!makeCloseOnExecPipe(outPipe) || (captureErr && !makeCloseOnExecPipe(errPipe))) {
    result.startError = errno;
    return result;
  }

  // Wardend and Wardkeep ignore SIGPIPE, and a calling thread may block signals; a command
  // starts as it would from a login shell instead, with every signal at its default action and
  // none blocked, so that a pipe it writes into can end it and nothing it waits for is lost.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t every;
  sigset_t none;
  sigfillset(&every);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &every);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe.write.get(), STDOUT_FILENO);
  if (captureErr) posix_spawn_file_actions_adddup2(&actions, errPipe.write.get(), STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
                     : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
#if !defined(__linux__)
  spawning.unlock();
#endif
  // The command holds the writing ends now: reading sees the end of file when it ends.
  outPipe.write.reset();
  errPipe.write.reset();
  if (rc != 0) {
    result.startError = rc;
    return result;
  }
  result.started = true;

  // Read before waiting, so a command with a large output cannot stall on a full pipe.
  UniqueFd* readers[2] = {&outPipe.read, &errPipe.read};
  pollfd fds[2] = {{outPipe.read.get(), POLLIN, 0}, {errPipe.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        readers[i]->reset();
        fds[i].fd = -1;
      }
    }
  }
  outPipe.read.reset();
  errPipe.read.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::optional<std::string> decoded(std::string bytes) {
  if (!isValidUTF8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

bool isValidUTF8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> ProcessCommands::runShell(const std::string& commandLine) {
  Captured c = spawnAndCapture({kShell, "-c", commandLine}, false);
  if (!c.started) {
    console_.print(std::string(kShell) + ": " + std::strerror(c.startError));
    return std::string();
  }
  return decoded(std::move(c.out));
}

std::optional<std::string> ProcessCommands::runShellQuietly(const std::string& commandLine) {
  // A failure to start is ignored: the result is simply the empty text.
  Captured c = spawnAndCapture({kShell, "-c", commandLine}, false);
  if (!c.started) return std::string();
  return decoded(std::move(c.out));
}

std::optional<std::string> ProcessCommands::runProgram(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Captured c = spawnAndCapture(argv, false);
  if (!c.started) {
    console_.print(program + ": " + std::strerror(c.startError));
    return std::string();
  }
  return decoded(std::move(c.out));
}

ScriptOutcome ProcessCommands::executeAppleScript(const std::string& source) {
  // osascript reports a script that does not compile as "syntax error" and one that fails while
  // running as "execution error", each on standard error with a non-zero exit status.
  Captured c = spawnAndCapture({"osascript", "-e", source}, true);
  ScriptOutcome outcome;
  if (!c.started) {
    outcome.kind = ScriptOutcome::Kind::RuntimeError;
    outcome.errorInfo = std::string("osascript: ") + std::strerror(c.startError);
    return outcome;
  }
  if (c.exitStatus != 0) {
    std::string err = isValidUTF8(c.err) ? c.err : std::string();
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (err.find("syntax error") != std::string::npos) {
      outcome.kind = ScriptOutcome::Kind::CompileError;
      outcome.errorInfo = err;
      return outcome;
    }
    outcome.kind = ScriptOutcome::Kind::RuntimeError;
    const std::string marker = "execution error: ";
    const auto at = err.find(marker);
    outcome.errorInfo = at == std::string::npos ? err : err.substr(at + marker.size());
    return outcome;
  }
  if (isValidUTF8(c.out)) {
    outcome.value = std::move(c.out);
    if (!outcome.value.empty() && outcome.value.back() == '\n') outcome.value.pop_back();
  }
  return outcome;
}

}  // namespace tg
