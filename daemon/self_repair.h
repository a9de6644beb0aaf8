// Self-repair and removal: puts missing components back from the backup folder, reports which
// groups were missing, restores the hosts file, and removes the whole installation when the
// parent removed the device.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/layout.h"
#include "common/result.h"
#include "daemon/wardend.h"

namespace tg::daemon {

// One component of the installation: its name in a release archive, where it is installed,
// where its backup copy lies, and the bit of the permission status its group sets.
struct Component {
  std::string_view name;
  std::string_view installed;
  std::string_view backup;
  int groupBit;
  bool bundle;  // an application bundle (a folder), not a single file
};

// The bit of the permission status that says the daemon's writes fail for want of space.
inline constexpr std::int64_t kDiskFullStatus = 8;

// In the order in which they are repaired and updated.
inline constexpr std::array<Component, 7> kComponents = {{
    {"Wardkeep", paths::kWatchdog, paths::kBackupWatchdog, 4, false},
    {"Tallyguard.app", paths::kSetupApp, paths::kBackupSetupApp, 1, true},
    {"com.quorvel.tallyguard.plist", paths::kLaunchDaemonPlist, paths::kBackupLaunchDaemonPlist, 4,
     false},
    {"pdomains.txt", paths::kPDomains, paths::kBackupPDomains, 2, false},
    {"gdomains.txt", paths::kGDomains, paths::kBackupGDomains, 2, false},
    {"Pleabox.app", paths::kPleabox, paths::kBackupPleabox, 1, true},
    {"Wardend", paths::kDaemon, paths::kBackupDaemon, 4, false},
}};

inline constexpr double kJobLoadPauseSeconds = 1;
// Between two removal cycles, and between two hosts restorations of an inactive device, so that
// a file that cannot be deleted does not keep the processor busy.
inline constexpr double kRemovalPauseSeconds = 2;
inline constexpr double kHostsRestorePauseSeconds = 2;

// Puts a copy of `from` (a file or a whole folder) in place of `to` without `to` ever being
// absent: the copy is made under a fresh name next to `to`, written to disk, and renamed over it.
[[nodiscard]] Status replaceWithCopy(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Puts `from` in place of `to` by renaming it over `to`; a folder is swapped with the one in
// place; across volumes a copy is made next to `to` first.
[[nodiscard]] Status moveInPlace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Recomputes the permission status and puts every missing component back from its backup copy.
// A component whose installed path holds something that is not the installation owner's counts
// as missing and is replaced.
void selfRepair(Wardend& w);

// One cycle of putting back the hosts file as it was before the installation.
void restoreHostsFile(Wardend& w);

// For an inactive device: cycles of restoreHostsFile until none of the saved and working hosts
// files is left, with a pause between cycles.
void restoreHostsUntilDone(Wardend& w);

// Deletes the whole installation, restores the hosts file, deletes the daemon's program file and
// ends the daemon.
[[noreturn]] void removeInstallation(Wardend& w);

}  // namespace tg::daemon
