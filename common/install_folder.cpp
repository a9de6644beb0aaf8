#include "common/install_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/console.h"

namespace tg {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kInstallFolderMode = 0755;
constexpr mode_t kDropFolderMode = 01777;

// The message files of the old layout, directly in the install folder.
constexpr std::array<std::string_view, 2> kOldMessageFiles{"forDialog.txt", "yes.txt"};

// What a folder open to every user may hold that some program would believe or move.
constexpr std::array<std::string_view, 4> kStagedOrMarker{
    paths::kStagedDaemon, paths::kStagedGDomains, paths::kStagedPDomains, paths::kNewInstall};

bool isPresent(const fs::path& item) {
  struct stat st {};
  return ::lstat(item.c_str(), &st) == 0;
}

// Deletes the item, a folder with everything in it, without following any link.
bool removeUnseen(Console& console, const fs::path& item) {
  std::error_code ec;
  fs::remove_all(item, ec);
  if (!ec) return true;
  console.print("Cannot delete " + item.string() + ": " + ec.message());
  return false;
}

void failed(Console& console, const std::string& what, const fs::path& item) {
  console.print("Cannot " + what + " " + item.string() + ": " + std::strerror(errno));
}

// Closes the folder to everyone but its owner; true when it was open before.
bool closeInstallFolder(Console& console, const fs::path& folder, const struct stat& st,
                        uid_t owner) {
  const bool wasOpen = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != owner;
  // The mode first: once nobody else may write the folder, nothing new can appear in it.
  if ((st.st_mode & 07777) != kInstallFolderMode &&
      ::chmod(folder.c_str(), kInstallFolderMode) != 0) {
    failed(console, "close", folder);
  }
  if (st.st_uid != owner && ::lchown(folder.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
    failed(console, "take over", folder);
  }
  return wasOpen;
}

void keepDropFolder(Console& console, const fs::path& drop, uid_t owner) {
  struct stat st {};
  if (::lstat(drop.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != owner)) {
    console.print("Replacing " + drop.string() + ": it must be a folder of root's");
    if (!removeUnseen(console, drop)) return;
  }
  if (::lstat(drop.c_str(), &st) != 0) {
    // Made closed and opened once complete, whatever the umask.
    if (::mkdir(drop.c_str(), 0700) != 0) return failed(console, "create", drop);
    st.st_mode = S_IFDIR | 0700;
  }
  if ((st.st_mode & 07777) != kDropFolderMode && ::chmod(drop.c_str(), kDropFolderMode) != 0) {
    failed(console, "open", drop);
  }
}

}  // namespace

void keepInstallFolder(Console& console, const Layout& layout) {
  const fs::path folder = layout.path(paths::kInstallFolder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const uid_t owner = installationOwner(layout);
  if (closeInstallFolder(console, folder, st, owner)) {
    for (std::string_view fixed : kStagedOrMarker) {
      const fs::path item = layout.path(fixed);
      if (!isPresent(item)) continue;
      console.print("Removing " + item.string() + ": the install folder was open to every user");
      (void)removeUnseen(console, item);
    }
  }
  for (std::string_view name : kOldMessageFiles) {
    const fs::path item = folder / name;
    if (isPresent(item)) (void)removeUnseen(console, item);
  }
  keepDropFolder(console, layout.path(paths::kMessagesFolder), owner);
}

}  // namespace tg
