// The simulated Mac's state: a JSON document in the state folder, shared by every stand-in tool
// and changed under a file lock so that several processes can change it at once.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tg::sim {

// Where one simulated Mac lives and how fast its time runs.
struct SimContext {
  std::filesystem::path dir;   // MACSIM_DIR: state, events log, logs of started programs
  std::filesystem::path root;  // TALLYGUARD_ROOT: the file-system root of the simulated Mac
  double timeScale = 1.0;      // TALLYGUARD_TIME_SCALE: real seconds per simulated second
  std::filesystem::path self;  // the macsim executable, for starting simulated processes

  // Reads MACSIM_DIR, TALLYGUARD_ROOT and TALLYGUARD_TIME_SCALE; dir is empty when unset.
  static SimContext fromEnvironment();
  // The absolute path of a fixed path text (such as "/Applications") under the root.
  [[nodiscard]] std::filesystem::path underRoot(std::string_view fixed) const;
};

// Real seconds since 1970.
[[nodiscard]] double realNow();

// The state document every fresh simulated Mac starts with.
[[nodiscard]] nlohmann::json initialState(const std::string& platformUUID);

// The current state; an empty object when the folder holds none.
[[nodiscard]] nlohmann::json readState(const SimContext& sim);

// Reads, changes and writes the state while holding the folder's lock; or says why the state
// cannot be read or written.
[[nodiscard]] tg::Status updateState(const SimContext& sim,
                                     const std::function<void(nlohmann::json&)>& change);

// Appends one line {"tool", "args", "time"} to the events log.
void appendEvent(const SimContext& sim, const std::string& tool,
                 const std::vector<std::string>& args);

// Every event of the log, oldest first.
[[nodiscard]] std::vector<nlohmann::json> readEvents(const SimContext& sim);

// Seconds since the last input, in simulated time.
[[nodiscard]] double idleSeconds(const SimContext& sim, const nlohmann::json& state);
// Sets the seconds since the last input (0: input now).
void setIdle(nlohmann::json& state, double seconds);

}  // namespace tg::sim
