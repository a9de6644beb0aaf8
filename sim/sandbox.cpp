/*
 * Builds the folders, links, hosts file and state of a simulated Mac under one root and returns
 * the variables that lead programs into it. It can run again on the same root: existing folders,
 * root links, hosts file and state stay, while the tool links are made anew. The first step that
 * fails ends it, and what was made up to then remains.
 */
#include "sim/sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "sim/desktop.h"
#include "sim/sim_state.h"
#include "sim/stock_hosts.h"
#include "sim/tools.h"

namespace tg::sim {

namespace fs = std::filesystem;

std::string randomPlatformUUID() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  const char* hex = "0123456789ABCDEF";
  std::string uuid;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    // Drawn for each digit, then overridden at two places. Digit 16 keeps its low two bits, so 13
    // becomes 8 + 1 = 9 and the result is one of 8, 9, A, B.
    int value = digit(device);
    if (i == 12) value = 4;                // version 4
    if (i == 16) value = 8 + (value & 3);  // variant 10xx
    uuid += hex[value];
  }
  return uuid;
}

tg::Result<Environment> makeSandbox(const fs::path& rootArgument, const SandboxOptions& options,
                                    const fs::path& macsim) {
  std::error_code ec;
  // Normalizing comes before the check, so "/tmp/.." is seen as "/" and refused.
  const fs::path root = fs::absolute(rootArgument, ec).lexically_normal();
  if (ec || root == "/" || root.empty()) {
    return tg::Failure{"not a usable root for a simulated Mac: " + rootArgument.string()};
  }
  auto fail = [&](const fs::path& where, const std::error_code& code) {
    return tg::Failure{where.string() + ": " + code.message()};
  };

  for (const char* folder :
       {"private/etc", "private/tmp", "private/var", "Applications", "Library/LaunchDaemons",
        "Library/Application Support", "Library/Preferences",
        "System/Library/PreferencePanes/Security.prefPane", ".macsim/bin"}) {
    fs::create_directories(root / folder, ec);
    if (ec) return fail(root / folder, ec);
  }
  ::chmod((root / "private/tmp").c_str(), 01777);
  for (const char* link : {"etc", "tmp", "var"}) {
    const fs::path at = root / link;
    // symlink_status looks at the link itself, so one whose target is missing still counts as
    // present.
    if (fs::is_symlink(fs::symlink_status(at, ec))) continue;
    // The relative target keeps the link inside this root instead of leading to the machine's own
    // /private.
    fs::create_symlink(fs::path("private") / link, at, ec);
    if (ec) return fail(at, ec);
  }
  const fs::path hosts = root / "private/etc/hosts";
  // Written only when missing, so changes made to it survive a second run.
  if (!fs::exists(hosts)) {
    const std::string_view text = options.olderHosts ? kStockHostsOlder : kStockHostsModern;
    std::ofstream(hosts, std::ios::binary).write(text.data(), static_cast<long>(text.size()));
  }

  const fs::path bin = root / ".macsim/bin";
  std::vector<std::string_view> names(kStandInTools.begin(), kStandInTools.end());
  names.push_back("macsim");
  for (const auto name : names) {
    const fs::path link = bin / name;
    // create_symlink fails on an existing name, so the old link goes first; this also points it at
    // the current executable.
    fs::remove(link, ec);
    fs::create_symlink(macsim, link, ec);
    if (ec) return fail(link, ec);
  }

  SimContext sim;
  sim.dir = root / ".macsim";
  sim.root = root;
  sim.self = macsim;
  // A state file that is missing or does not parse reads as empty and gets a new state with a new
  // UUID. Safari is installed only then, so a later run does not bring it back.
  if (readState(sim).empty()) {
    const nlohmann::json fresh = initialState(randomPlatformUUID());
    if (const tg::Status made = updateState(sim, [&](nlohmann::json& state) { state = fresh; });
        !made) {
      return tg::Failure{made.error()};
    }
    if (options.installSafari) {
      if (const tg::Status safari = installApp(sim, "Safari", "com.apple.Safari", ""); !safari) {
        return tg::Failure{safari.error()};
      }
    }
  }

  const char* path = std::getenv("PATH");
  Environment environment = {
      {"TALLYGUARD_ROOT", root.string()},
      {"MACSIM_DIR", sim.dir.string()},
      {"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
  };
  if (!options.timeScale.empty())
    environment.push_back({"TALLYGUARD_TIME_SCALE", options.timeScale});
  return environment;
}

}  // namespace tg::sim
