// Self-update: downloads the release archive, checks its signature and contents, and replaces
// every component it holds, both the installed copy and the backup copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "daemon/wardend.h"

namespace tg::daemon {

inline constexpr int kDownloadConnectSeconds = 10;
inline constexpr int kDownloadTotalSeconds = 20;
inline constexpr std::uint64_t kArchiveSizeLimit = 512ull * 1024 * 1024;
// Each update downloads and unpacks in a folder of its own, made afresh in this folder, owned by
// root and closed to everyone else; its name starts with kUpdateFolderPrefix.
inline constexpr std::string_view kUpdateParent = "/private/tmp";
inline constexpr std::string_view kUpdateFolderPrefix = "TGMacUpdate.";
inline constexpr std::string_view kArchiveName = "TGMacUpdate-1.1.zip";
inline constexpr std::string_view kUnpackedName = "TGMacUpdate";

// True when the signature (128 hex digits) is a valid Ed25519 signature of the bytes under the
// public key (64 hex digits).
[[nodiscard]] bool isSignedBy(std::string_view bytes, std::string_view signatureHex,
                              std::string_view publicKeyHex);

// One entry of a release archive as its listing shows it.
struct ArchiveEntry {
  std::string name;  // as stored; a folder ends with "/"
  char kind = '?';   // '-' file, 'd' folder, 'l' link, '?' anything else
  std::uint64_t size = 0;

  bool operator==(const ArchiveEntry&) const = default;
};

// The entries of an archive from its two listings: the names alone, one a line ("unzip -Z1"),
// and the long listing ("unzip -Z -s"). Absent when the two do not agree line for line.
[[nodiscard]] std::optional<std::vector<ArchiveEntry>> parseArchiveListing(
    const std::string& names, const std::string& longListing);

// Success when the archive may be unpacked; otherwise the fault: an entry outside its folder, a
// link, a duplicate, or a top-level entry other than the seven components (in its right kind).
[[nodiscard]] Status checkListing(const std::vector<ArchiveEntry>& entries);

// Success when what was unpacked into the folder may be installed; otherwise the fault: a link of
// either kind, anything not in the listing or differing from it, a listed file missing. Write
// access of group and others and set-id bits are taken off everything unpacked.
[[nodiscard]] Status checkUnpacked(const std::filesystem::path& folder,
                                   const std::vector<ArchiveEntry>& entries);

// Downloads, checks and installs the release. A release that fails any check is deleted with
// everything unpacked from it, "update rejected" is printed, and nothing is installed.
void selfUpdate(Wardend& w);

// Deletes the download folders an earlier update left behind (one that replaced the daemon ends
// the daemon before it can clean up).
void removeUpdateLeftovers(Wardend& w);

}  // namespace tg::daemon
