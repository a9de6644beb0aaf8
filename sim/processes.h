// The real process list, and starting programs detached the way the Mac's `open` does.
#pragma once

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tg::sim {

// The whole file, or the empty text when it cannot be read.
std::string readWholeFile(const std::filesystem::path& file);

struct ProcessInfo {
  int pid = 0;
  std::vector<std::string> argv;  // the command line, argument by argument
};

// Every live process that this process can see (zombies left out: they have ended).
[[nodiscard]] std::vector<ProcessInfo> listProcesses();

// Whether the process runs and has not ended (a zombie has ended).
[[nodiscard]] bool isProcessAlive(int pid);

// Whether the process was forked but does not yet run its own program (it still shows its
// parent's command line). Once clear, the mark stays clear.
[[nodiscard]] bool isForkedWithoutExec(int pid);

// What pgrep compares, read from a process that runs its own program.
struct ProcessIdentity {
  int pid = 0;
  int parent = 0;
  std::string name;               // the kernel's name of the process (from its program file)
  unsigned realUser = 0;          // the real user id
  std::vector<std::string> argv;  // the command line, argument by argument
};

// The process as the Mac would list it, or nothing when it has ended or has been forked but does
// not yet run its own program. The fork mark is read before and after the name, user and command
// line: exec clears it only after the new program is in place, so what was read in between
// belongs to the process's own program and never to the parent it was forked from.
[[nodiscard]] std::optional<ProcessIdentity> settledProcess(int pid);

// The ids of every process this process can see, ascending.
[[nodiscard]] std::vector<int> processIds();

// The bundle folder (".../Name.app") that a program path inside a bundle belongs to, when the
// path has the form ".../Name.app/Contents/MacOS/executable".
[[nodiscard]] std::optional<std::filesystem::path> bundleOfExecutable(const std::string& path);

// Starts a program in a new session, detached from the caller: standard input from /dev/null,
// standard output and error appended to the log file, no other descriptors inherited, and not
// a child of the caller (so the caller neither waits for it nor leaves a zombie behind).
// `file` is the program that is executed; argv[0] is what the process list shows.
// Returns the new process id, or why there is none.
[[nodiscard]] tg::Result<int> spawnDetached(const std::filesystem::path& file,
                                            const std::vector<std::string>& argv,
                                            const std::filesystem::path& logFile);

// Runs the command as a child and collects every process that ends below it (orphans included,
// as the init process of a PID namespace must), so that ended processes never linger as
// zombies in the process list. A stop request is passed on to the command. Returns the
// command's exit status once it has ended.
int runAsInit(const std::vector<std::string>& command, volatile std::sig_atomic_t& stop);

}  // namespace tg::sim
