// Every fixed path of an installation, placed under a file-system root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tg {

// The fixed path texts, exactly as on a Mac with root "/".
namespace paths {
inline constexpr std::string_view kSetupApp = "/Applications/Tallyguard.app";
inline constexpr std::string_view kSetupAppProgram =
    "/Applications/Tallyguard.app/Contents/MacOS/Tallyguard";
inline constexpr std::string_view kDaemon = "/etc/Wardend";
inline constexpr std::string_view kPrivateDaemon = "/private/etc/Wardend";
inline constexpr std::string_view kInstallFolder = "/Library/Application Support/Tallyguard";
inline constexpr std::string_view kStagedDaemon = "/Library/Application Support/Tallyguard/Wardend";
inline constexpr std::string_view kWatchdog = "/Library/Application Support/Tallyguard/Wardkeep";
inline constexpr std::string_view kPleabox = "/Library/Application Support/Tallyguard/Pleabox.app";
inline constexpr std::string_view kStagedGDomains =
    "/Library/Application Support/Tallyguard/gdomains.txt";
inline constexpr std::string_view kStagedPDomains =
    "/Library/Application Support/Tallyguard/pdomains.txt";
// The configuration profile that turns secure DNS off in Chrome, Edge and Brave; the parent
// approves it in System Settings.
inline constexpr std::string_view kProtectionProfile =
    "/Library/Application Support/Tallyguard/Tallyguard Protection.mobileconfig";
inline constexpr std::string_view kNewInstall =
    "/Library/Application Support/Tallyguard/newInstall";
// The message drop folder: the one place inside the install folder where programs of the
// child's login session may write (mode 1777), and the two message files shared with Pleabox.
inline constexpr std::string_view kMessagesFolder =
    "/Library/Application Support/Tallyguard/Messages";
inline constexpr std::string_view kForDialog =
    "/Library/Application Support/Tallyguard/Messages/forDialog.txt";
inline constexpr std::string_view kYes = "/Library/Application Support/Tallyguard/Messages/yes.txt";
inline constexpr std::string_view kLaunchDaemonPlist =
    "/Library/LaunchDaemons/com.quorvel.tallyguard.plist";
inline constexpr std::string_view kGDomains = "/etc/gdomains.txt";
inline constexpr std::string_view kPDomains = "/etc/pdomains.txt";
inline constexpr std::string_view kPrivateGDomains = "/private/etc/gdomains.txt";
inline constexpr std::string_view kPrivatePDomains = "/private/etc/pdomains.txt";
inline constexpr std::string_view kHosts = "/etc/hosts";
inline constexpr std::string_view kOgHostsBackup = "/etc/og_hosts_backup";
inline constexpr std::string_view kHostsBackup = "/etc/hostsBackup";
inline constexpr std::string_view kHostsTemp = "/etc/hostsTemp";
inline constexpr std::string_view kHostsTemp2 = "/etc/hostsTemp2";
inline constexpr std::string_view kBackupFolder = "/etc/TGBackup";
inline constexpr std::string_view kBackupSetupApp = "/etc/TGBackup/Tallyguard.app";
inline constexpr std::string_view kBackupDaemon = "/etc/TGBackup/Wardend";
inline constexpr std::string_view kBackupWatchdog = "/etc/TGBackup/Wardkeep";
inline constexpr std::string_view kBackupPleabox = "/etc/TGBackup/Pleabox.app";
inline constexpr std::string_view kBackupLaunchDaemonPlist =
    "/etc/TGBackup/com.quorvel.tallyguard.plist";
inline constexpr std::string_view kBackupGDomains = "/etc/TGBackup/gdomains.txt";
inline constexpr std::string_view kBackupPDomains = "/etc/TGBackup/pdomains.txt";
inline constexpr std::string_view kMonitorLog = "/etc/MonitorLog.txt";
// Wardend's copy of the last policy answer, enforced while the service cannot be reached; the
// folder is root's alone.
inline constexpr std::string_view kKeptPolicyFolder = "/etc/TGState";
inline constexpr std::string_view kKeptPolicy = "/etc/TGState/policy.json";
// A few megabytes the daemon keeps beside its state and gives up when the disk is full.
inline constexpr std::string_view kDiskReserve = "/etc/TGState/reserve";
// The device key made at installation: the folder is root's alone (0755), the private key in it
// readable by root only (0600), the public key by everyone (0644). Its backup copy lies in the
// backup folder, where self-repair finds it.
inline constexpr std::string_view kDeviceKeyFolder = "/etc/TGDeviceKey";
inline constexpr std::string_view kDeviceKey = "/etc/TGDeviceKey/device.key";
inline constexpr std::string_view kDevicePublicKey = "/etc/TGDeviceKey/device.pub";
inline constexpr std::string_view kBackupDeviceKeyFolder = "/etc/TGBackup/TGDeviceKey";
// Where launchd sends the job's output (Wardkeep's lines and, inherited, Wardend's), and the
// entry that has newsyslog rotate it.
inline constexpr std::string_view kJobLog = "/Library/Logs/Tallyguard/Tallyguard.log";
inline constexpr std::string_view kJobLogRotation = "/etc/newsyslog.d/com.quorvel.tallyguard.conf";
inline constexpr std::string_view kOldUpdater = "/tmp/unzippedFolder/updater";
inline constexpr std::string_view kUpdateArchive = "/tmp/TGMacUpdate-1.1.zip";
inline constexpr std::string_view kPrivateUpdateArchive = "/private/tmp/TGMacUpdate-1.1.zip";
inline constexpr std::string_view kUpdateFolder = "/private/tmp/TGMacUpdate";
inline constexpr std::string_view kSecurityPane =
    "/System/Library/PreferencePanes/Security.prefPane";
inline constexpr std::string_view kClipboard = "/Applications/clipboard.txt";
// Where each program keeps its user-defaults domain (one JSON file per domain).
inline constexpr std::string_view kPreferencesFolder = "/Library/Preferences";
// Firefox's machine-wide enterprise policies: the installer merges Tallyguard's keys into it and
// self-repair keeps them; the administrator's own keys in it stay theirs.
inline constexpr std::string_view kFirefoxPolicy = "/Library/Preferences/org.mozilla.firefox.plist";
}  // namespace paths

// Escapes a path for a shell command line: every character other than letters, digits and
// / . _ - + , : @ % = gets a backslash in front ("Application Support" -> "Application\ Support").
[[nodiscard]] std::string escapeForShell(std::string_view path);

class Layout {
 public:
  explicit Layout(std::filesystem::path root = "/");

  const std::filesystem::path& root() const { return root_; }
  // A fixed path text placed under the root; with root "/" it is the text itself.
  [[nodiscard]] std::filesystem::path path(std::string_view fixed) const;
  // The same path escaped for a shell command line.
  [[nodiscard]] std::string shellPath(std::string_view fixed) const;
  // The defaults file of a program's domain, e.g. "com.quorvel.Wardend".
  [[nodiscard]] std::filesystem::path defaultsFile(std::string_view domain) const;

 private:
  std::filesystem::path root_;
};

// What an ownership check accepts: a regular file only (a staged component, the installer's
// marker), or a folder as well (an installed bundle).
enum class OwnedItem { File, FileOrFolder };

// True when the path holds something that only `owner` controls: not a link, owned by `owner`,
// not writable by group or others, and, for a file, with no second name (a hard link made by
// someone else would let its maker follow what is written to it). Only then may a staged
// component be moved into place, an installed one be trusted, or a marker be believed.
[[nodiscard]] bool isOwnersOnly(const std::filesystem::path& item, uid_t owner, OwnedItem accept);

// The user every installed component must belong to: the owner of the installation's file-system
// root, which is root for "/" (a sandbox root belongs to whoever made it).
[[nodiscard]] uid_t installationOwner(const Layout& layout);

}  // namespace tg
