// Lays out a Mac-like file-system root with the stand-in tools and a fresh simulated desktop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tg::sim {

struct SandboxOptions {
  std::string timeScale;      // TALLYGUARD_TIME_SCALE for the programs; empty: not set
  bool olderHosts = false;    // the older stock hosts file with the fe80::1%lo0 line
  bool installSafari = true;  // Safari comes with every Mac
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Creates (or completes) the simulated Mac under root: private/etc, private/tmp and private/var
// with etc, tmp and var linking to them, Applications, Library/LaunchDaemons,
// Library/Application Support, Library/Preferences, the security settings pane, the stock
// hosts file, the state folder .macsim with the stand-ins in .macsim/bin, and the initial
// state. `macsim` is the executable the stand-ins link to. Returns the environment a program
// needs to run inside it (PATH with the stand-ins first), or why it cannot be made.
[[nodiscard]] tg::Result<Environment> makeSandbox(const std::filesystem::path& root,
                                                  const SandboxOptions& options,
                                                  const std::filesystem::path& macsim);

// A fresh random platform UUID in the Mac's form (upper-case hex, 8-4-4-4-12).
[[nodiscard]] std::string randomPlatformUUID();

}  // namespace tg::sim
