// The launchd stand-in: runs the program of one launch-daemon job definition the way launchd
// does, until it is stopped.
#pragma once

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sim/sim_state.h"

namespace tg::sim {

// The keys of a job definition that the stand-in honours.
struct LaunchJob {
  std::string label;
  std::string program;                 // Program, or the first of ProgramArguments
  std::vector<std::string> arguments;  // ProgramArguments (argv), or just Program
  bool runAtLoad = false;
  long startInterval = 0;            // seconds; 0: no periodic start
  bool abandonProcessGroup = false;  // children outlive the job's end
  std::map<std::string, std::string> environment;
  // Appended to, created when missing. Empty: the output reaches the stand-in's own log, where
  // launchd would discard it.
  std::string standardOutPath;
  std::string standardErrorPath;
};

// Reads a job definition (XML or binary property list), or says why not: the data is not a
// property list, not a dictionary, or lacks a Label or a program.
[[nodiscard]] tg::Result<LaunchJob> parseLaunchJob(const std::string& data);

// Reads the file and parses it.
[[nodiscard]] tg::Result<LaunchJob> loadLaunchJob(const std::string& path);

// Runs the job: once at load when RunAtLoad is set, then every StartInterval seconds (times the
// time scale) unless the previous run is still going. When a run ends, the rest of its process
// group is ended too unless AbandonProcessGroup is set. Absolute paths of the program and of
// the output files are taken inside the simulated Mac's root, relative ones from its top (the
// job's working folder). Every run opens its output files afresh, so a run after a rotation
// writes into the new file. Returns when `stop` becomes non-zero, after ending a run that is
// still going.
int runLaunchJob(const SimContext& sim, const LaunchJob& job, volatile std::sig_atomic_t& stop);

}  // namespace tg::sim
