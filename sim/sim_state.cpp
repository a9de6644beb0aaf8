/*
 * Keeps the simulated desktop as one JSON document in a folder that several processes share,
 * guarded by a lock file. Readers take the lock shared; updateState holds it exclusively from
 * reading to replacing, so simultaneous changes do not overwrite each other. Events go to a log of
 * their own under the same lock. Idle time is worked out on demand from a base and the moment it
 * was set.
 */
#include "sim/sim_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/file_io.h"
#include "common/unique_fd.h"

namespace tg::sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kEventsFile = "events.jsonl";
// A file of its own, because each update replaces the state file, and a lock on the replaced one
// would not hold off a process that opens the new one.
constexpr const char* kLockFile = "lock";

// Holds flock on the folder's lock file for its lifetime.
class FolderLock {
 public:
  FolderLock(const fs::path& dir, int operation)
      : fd_(::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_) {
      while (::flock(fd_.get(), operation) != 0 && errno == EINTR) {
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  tg::UniqueFd fd_;
};

// A variable that is set but empty counts as not set.
std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

nlohmann::json readStateUnlocked(const fs::path& dir) {
  std::ifstream in(dir / kStateFile);
  if (!in) return nlohmann::json::object();
  // With exceptions off, broken text gives a discarded value, which is no object and so ends as
  // the empty state.
  auto state = nlohmann::json::parse(in, nullptr, false);
  return state.is_object() ? state : nlohmann::json::object();
}

}  // namespace

SimContext SimContext::fromEnvironment() {
  SimContext sim;
  sim.dir = envOr("MACSIM_DIR", "");
  sim.root = envOr("TALLYGUARD_ROOT", "/");
  const double scale = std::strtod(envOr("TALLYGUARD_TIME_SCALE", "1").c_str(), nullptr);
  // Zero, negative or non-numeric text gives 1, which keeps the division in idleSeconds valid.
  sim.timeScale = scale > 0 ? scale : 1.0;
  std::error_code ec;
  sim.self = fs::read_symlink("/proc/self/exe", ec);
  return sim;
}

fs::path SimContext::underRoot(std::string_view fixed) const {
  // Leading slashes must go, because appending an absolute path would replace the root:
  // "/etc/hosts" under "/r" has to give "/r/etc/hosts".
  std::string text(fixed);
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  if (root.empty() || root == "/") return fs::path("/") / text;
  return root / text;
}

// Uses the system clock, so a time stored by one process keeps its meaning in another.
double realNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

nlohmann::json initialState(const std::string& platformUUID) {
  return {
      {"platformUUID", platformUUID},
      {"idleBase", 0.0},
      {"idleSetAt", realNow()},
      {"sound", false},
      {"trusted", false},
      {"displayAsleep", false},
      {"asleep", false},
      {"computerSleep", 10},
      {"apps", nlohmann::json::object()},
      {"order", nlohmann::json::array()},
      {"pleabox", {{"mode", "real"}, {"after", 0.0}}},
  };
}

nlohmann::json readState(const SimContext& sim) {
  FolderLock lock(sim.dir, LOCK_SH);
  return readStateUnlocked(sim.dir);
}

// The callback runs with the lock held and must not call readState, updateState or appendEvent on
// the same folder: flock treats a second open of the lock file as a rival, and the process would
// wait for itself.
tg::Status updateState(const SimContext& sim, const std::function<void(nlohmann::json&)>& change) {
  FolderLock lock(sim.dir, LOCK_EX);
  if (!lock.held()) return tg::Failure{"cannot lock the state in " + sim.dir.string()};
  nlohmann::json state = readStateUnlocked(sim.dir);
  change(state);
  // Written beside and renamed over, so a reader never sees half a document.
  const auto written = tg::replaceFile(sim.dir / kStateFile, state.dump(2) + "\n");
  if (!written) return tg::Failure{written.error()};
  return {};
}

void appendEvent(const SimContext& sim, const std::string& tool,
                 const std::vector<std::string>& args) {
  if (sim.dir.empty()) return;
  // Line breaks inside arguments are escaped, so each event takes one line. Bytes that are not
  // UTF-8 are replaced, as dump would otherwise throw on them.
  const nlohmann::json event = {{"tool", tool}, {"args", args}, {"time", realNow()}};
  const std::string line =
      event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  FolderLock lock(sim.dir, LOCK_EX);
  const tg::UniqueFd fd(
      ::open((sim.dir / kEventsFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  // The events log is a record for tests; a line that cannot be added is left out.
  if (fd) (void)tg::writeAll(fd.get(), line);
}

std::vector<nlohmann::json> readEvents(const SimContext& sim) {
  std::vector<nlohmann::json> events;
  FolderLock lock(sim.dir, LOCK_SH);
  std::ifstream in(sim.dir / kEventsFile);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that do not parse are skipped.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

double idleSeconds(const SimContext& sim, const nlohmann::json& state) {
  const double base = state.value("idleBase", 0.0);
  const double setAt = state.value("idleSetAt", realNow());
  // With base 5, a time scale of 0.1 and 20 real seconds gone, the result is 5 + 200 = 205. If the
  // clock was set back, only the base counts.
  const double elapsed = (realNow() - setAt) / sim.timeScale;
  return base + (elapsed > 0 ? elapsed : 0);
}

// Both values change together, since the old moment with a new base would count time already past.
// Only the given document changes; storing it is up to the caller.
void setIdle(nlohmann::json& state, double seconds) {
  state["idleBase"] = seconds < 0 ? 0.0 : seconds;
  state["idleSetAt"] = realNow();
}

}  // namespace tg::sim
