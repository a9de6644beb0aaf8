/*
 * Freezes the processes of a PID namespace with SIGSTOP, waits out a scaled span and lets them go
 * on with SIGCONT. sleepMac drives the steps: it checks the namespace, logs, stops, waits,
 * continues and logs again. What it knows of other processes it reads as text under /proc. The
 * caller has to be among the spared, or it would stop itself and nothing here would wake the rest.
 */
#include "sim/mac_sleep.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "sim/processes.h"

namespace tg::sim {

namespace {

using Steady = std::chrono::steady_clock;

// The state letter and the parent of a process from /proc/PID/stat; absent when it is gone.
struct StateAndParent {
  char state = '?';
  int parent = 0;
};
std::optional<StateAndParent> stateAndParent(int pid) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may hold spaces or a ')' itself, so the fields are
  // counted from the last one: "42 (a) b) S 7 ..." leaves " S 7 ...", state S and parent 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream words(stat.substr(close + 1));
  StateAndParent found;
  std::string state;
  if (!(words >> state >> found.parent) || state.empty()) return std::nullopt;
  found.state = state[0];
  return found;
}

// Stopped, or no longer there to stop.
bool isStoppedOrGone(int pid) {
  const std::optional<StateAndParent> now = stateAndParent(pid);
  // A zombie (Z) or dead (X) process can no longer stop; waiting for it to show T would use up the
  // whole deadline.
  return !now || now->state == 'T' || now->state == 't' || now->state == 'Z' || now->state == 'X';
}

std::vector<std::string> commandLine(int pid) {
  const std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nul = text.find('\0', start);
    // Each argument ends with a NUL: "macsim\0init\0" gives two. A last piece without one is still
    // taken.
    const auto end = nul == std::string::npos ? text.size() : nul;
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

bool insideMacNamespace() {
  struct stat init {};
  struct stat self {};
  if (::stat("/proc/1/exe", &init) != 0 || ::stat("/proc/self/exe", &self) != 0) return false;
  const std::vector<std::string> args = commandLine(1);
  // Device and inode together identify the program file, whatever path or link each process was
  // started by.
  return init.st_dev == self.st_dev && init.st_ino == self.st_ino && args.size() >= 2 &&
         args[1] == "init";
}

std::set<int> selfAndAncestors() {
  std::set<int> found;
  // The climb ends at parent 0, which is also what a parent outside the namespace shows as, or at
  // a pid already in the set.
  for (int pid = static_cast<int>(::getpid()); pid > 0 && found.insert(pid).second;) {
    const std::optional<StateAndParent> process = stateAndParent(pid);
    pid = process ? process->parent : 0;
  }
  return found;
}

std::vector<int> stopAllBut(const std::set<int>& spared) {
  std::vector<int> stopped;
  std::set<int> seen(spared);
  // Process 1 only collects ended processes, and its own namespace cannot stop it anyway.
  seen.insert(1);
  for (bool more = true; more;) {
    more = false;
    for (const int pid : processIds()) {
      // Entering the pid in the set first means that each process is signalled at most once, so
      // the rounds come to an end.
      if (!seen.insert(pid).second || !isProcessAlive(pid)) continue;
      if (::kill(pid, SIGSTOP) == 0) {
        stopped.push_back(pid);
        more = true;
      }
    }
  }
  // A signal takes effect when the process next leaves the kernel; the sleep counts from there.
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  while (Steady::now() < deadline && !std::all_of(stopped.begin(), stopped.end(), isStoppedOrGone))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return stopped;
}

void continueAll(const std::vector<int>& pids) {
  for (const int pid : pids) (void)::kill(pid, SIGCONT);
}

tg::Status sleepMac(const SimContext& sim, double macSeconds, volatile std::sig_atomic_t& stop) {
  if (!insideMacNamespace()) {
    return tg::Failure{
        "sleep stops every process of the simulated Mac: run it inside the Mac's own PID "
        "namespace (unshare --pid --fork --mount-proc macsim init ...)"};
  }
  std::ostringstream seconds;
  seconds << macSeconds;
  // The events log is written while every process runs: a stopped one may hold its lock.
  appendEvent(sim, "macsim", {"sleep", seconds.str()});
  const std::vector<int> stopped = stopAllBut(selfAndAncestors());
  // Taken after the stopping, so the time that took does not shorten the sleep: 60 Mac seconds at
  // scale 0.01 last 0.6 real seconds.
  const auto wake = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                        std::chrono::duration<double>(macSeconds * sim.timeScale));
  while (!stop && Steady::now() < wake) {
    // Short slices let a stop request be noticed within about 20 ms.
    const auto rest =
        std::min<Steady::duration>(wake - Steady::now(), std::chrono::milliseconds(20));
    std::this_thread::sleep_for(rest);
  }
  // Continue before logging: a stopped process may hold the log's lock, and the append would then
  // wait for it.
  continueAll(stopped);
  appendEvent(sim, "macsim", {"wake"});
  return {};
}

}  // namespace tg::sim
