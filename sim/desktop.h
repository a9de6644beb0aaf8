// The simulated desktop: installed applications, the ones running as real processes, which one
// is in front, and the browsers' front windows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/sim_state.h"

namespace tg::sim {

struct FrontApp {
  int pid = 0;
  std::string name;
  std::string bundlePath;  // absolute, without a trailing slash
};

// A text value of the bundle's Info.plist ("CFBundleIdentifier"); empty when it has none.
[[nodiscard]] std::string infoPlistString(const std::filesystem::path& bundle, const char* key);

// A bundle's code signature as the simulated Mac keeps it: inside the bundle, so that a copy
// carries its original's.
struct SimSignature {
  std::string identifier;
  std::string team;  // empty: ad hoc
};
[[nodiscard]] std::optional<SimSignature> readSignature(const std::filesystem::path& bundle);
// Signs the bundle (with a team, or ad hoc when `team` is empty); nullopt removes the signature.
[[nodiscard]] tg::Status writeSignature(const std::filesystem::path& bundle,
                                        const std::optional<SimSignature>& signature);

// The browsers the programs script, by their application names.
[[nodiscard]] bool isBrowser(const std::string& appName);

// The bundle of an application: the path recorded at installation, otherwise
// /Applications/NAME.app under the root.
[[nodiscard]] std::filesystem::path bundlePathOf(const SimContext& sim, const nlohmann::json& state,
                                                 const std::string& appName);

// Registers an installed application with its bundle identifier and creates its bundle folder
// with an Info.plist (bundlePath empty: /Applications/NAME.app under the root).
[[nodiscard]] tg::Status installApp(const SimContext& sim, const std::string& appName,
                                    const std::string& bundleId, const std::string& bundlePath);

// Pids of the running processes of the named application, lowest first: processes whose
// program path is NAME.app/Contents/MacOS/... inside the simulated Mac's root.
[[nodiscard]] std::vector<int> runningPids(const SimContext& sim, const std::string& appName);

// Starts the application when it does not run (`activate`: and brings it to the front).
// A bundle with its own executable runs that; otherwise a stand-in process that carries the
// application's name runs until it is killed. Returns the pid.
[[nodiscard]] tg::Result<int> launchApp(const SimContext& sim, const std::string& appName,
                                        bool activate);

// Starts the bundle at the given path (the Mac's `open BUNDLE`). Pleabox runs the scripted
// child instead of its own executable when the simulated Mac is told so.
[[nodiscard]] tg::Result<int> openBundle(const SimContext& sim,
                                         const std::filesystem::path& bundle);

// Brings a running application to the front.
[[nodiscard]] tg::Status activateApp(const SimContext& sim, const std::string& appName);

// The application in front: the most recently activated one that still runs.
[[nodiscard]] std::optional<FrontApp> frontmostApp(const SimContext& sim,
                                                   const nlohmann::json& state);

// Ends every process of the application (SIGKILL); returns how many were ended.
int quitApp(const SimContext& sim, const std::string& appName);

// Ends every application process inside this simulated Mac's root.
int quitAllApps(const SimContext& sim);

// Runs as the process of a simulated application until it is killed; Pleabox in scripted mode
// reads its message, waits, possibly asks for more time, and ends.
int runApplicationProcess(const SimContext& sim, const std::string& programPath);

}  // namespace tg::sim
