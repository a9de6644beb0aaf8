#include "watchdog/watchdog_pass.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/file_io.h"
#include "common/install_folder.h"
#include "common/json_fields.h"
#include "common/layout.h"
#include "common/platform/commands.h"
#include "common/result.h"
#include "common/service_client.h"
#include "common/system.h"
#include "common/unique_fd.h"
#include "watchdog/daemon_launcher.h"
#include "watchdog/file_operations.h"
#include "watchdog/process_list.h"
#include "watchdog/session_guard.h"

namespace tg::watchdog {

namespace fs = std::filesystem;

namespace {

// Process-list command lines; none of them holds text from outside the program.
constexpr std::string_view kEndEveryDaemon = "sudo killall -9 Wardend";
// The kernel's name of a daemon process: the name of its program file.
constexpr std::string_view kDaemonName = "Wardend";

constexpr double kSetupApplicationPoll = 2;
// Anyone can start the setup application and leave it open: the wait ends after this long on
// the Mac's clock whatever still runs.
constexpr double kSetupApplicationWaitLimit = 30 * 60;
constexpr double kAfterPostInstall = 10;
// Between ending daemons (or putting a new executable in place) and starting one.
constexpr double kBeforeDaemonStart = 2;

// Appends the text at the end of the hosts file, which must exist. A file that cannot be opened
// is passed over silently; the other failures are printed.
void appendToHosts(Console& console, const fs::path& hosts, const std::string& text) {
  const UniqueFd fd(::open(hosts.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return;
  if (::lseek(fd.get(), 0, SEEK_END) < 0) {
    console.print("Cannot move to the end of " + hosts.string() + ": " + std::strerror(errno));
    return;
  }
  if (const int error = writeAll(fd.get(), text)) {
    console.print("Cannot write " + hosts.string() + ": " + std::strerror(error));
  }
}

// Whether the user is an administrator of the Mac: a member of the group "admin".
bool isAdministrator(uid_t user) {
  const struct passwd* account = ::getpwuid(user);
  const struct group* admin = ::getgrnam("admin");
  if (account == nullptr || admin == nullptr) return false;
  if (account->pw_gid == admin->gr_gid) return true;
  for (char** member = admin->gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, account->pw_name) == 0) return true;
  }
  return false;
}

// A program that only root or an administrator can have put in place or changed.
bool isAdministratorsProgram(const fs::path& program, uid_t owner) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return st.st_uid == owner || isAdministrator(st.st_uid);
}

// A staged component, where it goes, and the /private/etc form of that place.
struct StagedComponent {
  std::string_view staged;
  std::string_view installed;
  std::string_view privateInstalled;
};

constexpr std::array<StagedComponent, 2> kStagedBlockLists{{
    {paths::kStagedGDomains, paths::kGDomains, paths::kPrivateGDomains},
    {paths::kStagedPDomains, paths::kPDomains, paths::kPrivatePDomains},
}};

class WatchdogPass {
 public:
  WatchdogPass(System& system, DaemonLauncher& launcher, ProcessList& processes)
      : system_(system),
        launcher_(launcher),
        processes_(processes),
        owner_(installationOwner(system.layout)) {}

  int run() {
    // The install folder is root's alone before anything in it is looked at.
    keepInstallFolder(system_.console, system_.layout);
    if (installerMarkerPresent()) {
      if (!postInstallPhase()) return kPassFailed;
      system_.clock.sleepFor(kAfterPostInstall);
    }
    if (!livenessCheck()) return kPassFailed;
    return componentRefresh() ? 0 : kPassFailed;
  }

 private:
  fs::path at(std::string_view fixed) const { return system_.layout.path(fixed); }
  // A file of root's (the installation's owner) that nobody else may write.
  bool isOwnedByRootOnly(const fs::path& file) const {
    return isOwnersOnly(file, owner_, OwnedItem::File);
  }
  void print(const std::string& line) { system_.console.print(line); }

  // The marker counts only as the installer leaves it: a file of root's that nobody else may
  // write. A marker another user made would keep every pass in the setup wait (or, as a folder,
  // end every pass) before the liveness check. Such a marker is left where it is.
  bool installerMarkerPresent() {
    const fs::path marker = at(paths::kNewInstall);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(marker, ec))) return false;
    if (isOwnedByRootOnly(marker)) return true;
    print("Ignoring " + marker.string() + ": it must belong to root and be writable by root only");
    return false;
  }

  // False when the pass has to end: the marker could not be deleted.
  bool postInstallPhase() {
    waitForSetupApplication();
    while (itemExists(at(paths::kNewInstall))) {
      if (const Status s = removeItem(at(paths::kNewInstall)); !s) {
        print(s.error());
        return false;
      }
    }
    print("starting moving");
    runBrowserPass(system_, installedBrowsers(system_.layout));
    runAccessibilityPrompt(system_);
    print(at(paths::kInstallFolder).string());
    if (!installComponents()) return true;
    establishHostsBaseline();
    blockListPIntoHosts();
    return true;
  }

  // Looks at the process list every 2 seconds until no process of the installed setup
  // application is left, for 30 minutes at most. Only a process whose executable, as the kernel
  // names it, is the setup application's own program counts: anyone can start a program under
  // any name or command line, the program's path included. A program file that someone other
  // than root or an administrator could have put there is not waited for.
  void waitForSetupApplication() {
    const fs::path program = at(paths::kSetupAppProgram);
    if (!isAdministratorsProgram(program, owner_)) {
      print("Not waiting for " + program.string() +
            ": it must belong to root or an administrator and be writable by its owner only");
      return;
    }
    // The kernel names an executable by its path with every link resolved.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(program, ec);
    const double start = system_.clock.uptime();
    bool running = true;
    while (running) {
      if (system_.clock.uptime() - start >= kSetupApplicationWaitLimit) {
        print("Stopped waiting for the setup application after 30 minutes");
        return;
      }
      print("true");
      const std::optional<std::vector<RunningProgram>> listed = processes_.runningPrograms();
      std::string lines;
      if (listed) {
        for (const RunningProgram& process : *listed) {
          if (process.executable == program || (!ec && process.executable == resolved)) {
            lines += std::to_string(process.pid) + "\n";
          }
        }
      }
      print(lines);
      // A list that cannot be read tells nothing: the wait goes on.
      running = !listed || !lines.empty();
      system_.clock.sleepFor(kSetupApplicationPoll);
    }
  }

  // Moves a staged component that belongs to root and that only root may write. The check is
  // repeated at the destination, where nobody but root can swap the file any more, so a file
  // exchanged in the install folder between the check and the move is refused as well.
  // With `replacing`, the staged file is renamed over the installed one, whose name is thus
  // never free; otherwise an installed one makes the move fail.
  Status moveStaged(std::string_view staged, std::string_view installed, bool replacing = false) {
    const fs::path from = at(staged);
    const fs::path to = at(installed);
    const std::string refused = "Refusing to install " + from.string() +
                                ": it must belong to root and be writable by root only";
    // A missing source is left to the move, which reports it as missing.
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(from, ec));
    if (present && !isOwnedByRootOnly(from)) return Failure{refused};
    if (Status s = replacing ? replaceItem(from, to) : moveItem(from, to); !s) return s;
    if (!isOwnedByRootOnly(to)) {
      (void)removeItem(to);
      return Failure{refused};
    }
    return {};
  }

  // The moves into /etc and the backup copies, in order; the first failure ends them.
  bool installComponents() {
    using Step = std::function<Status()>;
    auto copy = [this](std::string_view from, std::string_view to) -> Step {
      return [this, from, to] { return copyItem(at(from), at(to)); };
    };
    auto move = [this](std::string_view from, std::string_view to) -> Step {
      return [this, from, to] { return moveStaged(from, to); };
    };
    const std::vector<Step> steps{
        move(paths::kStagedDaemon, paths::kDaemon),
        move(paths::kStagedGDomains, paths::kGDomains),
        move(paths::kStagedPDomains, paths::kPDomains),
        [this] { return createFolder(at(paths::kBackupFolder)); },
        copy(paths::kSetupApp, paths::kBackupSetupApp),
        copy(paths::kGDomains, paths::kBackupGDomains),
        copy(paths::kPDomains, paths::kBackupPDomains),
        copy(paths::kDaemon, paths::kBackupDaemon),
        copy(paths::kWatchdog, paths::kBackupWatchdog),
        copy(paths::kPleabox, paths::kBackupPleabox),
        copy(paths::kLaunchDaemonPlist, paths::kBackupLaunchDaemonPlist),
    };
    for (const Step& step : steps) {
      if (const Status s = step(); !s) {
        print(s.error());
        return false;
      }
    }
    return true;
  }

  // Puts the hosts file back as it was before the first installation, or saves it as that.
  void establishHostsBaseline() {
    const fs::path hosts = at(paths::kHosts);
    const fs::path original = at(paths::kOgHostsBackup);
    if (itemExists(original)) {
      if (const Status s = removeItem(hosts); !s) {
        print(s.error());
        return;
      }
      print("hosts successfully deleted");
      if (const Status s = copyItem(original, hosts); !s) {
        print(s.error());
        return;
      }
      print("hosts successfully recreated");
      return;
    }
    if (const Status s = copyItem(hosts, original); !s) {
      print(s.error());
      return;
    }
    print("hosts_backup successfully created");
  }

  void blockListPIntoHosts() {
    const fs::path list = at(paths::kPDomains);
    const fs::path hosts = at(paths::kHosts);
    const Result<std::string> content = readWhole(list);
    if (!content) {
      print(content.error());
      return;
    }
    if (!isValidUTF8(*content)) {
      print("Cannot read " + list.string() + ": the text is not UTF-8");
      return;
    }
    print("read pdomains content");
    const std::vector<std::string> pieces = splitAtNewlines(*content);
    print("splitting content at new line");
    for (const std::string& domain : pieces) {
      if (domain.empty()) continue;
      const std::string entries = "127.0.0.1 " + domain + "\n" + "127.0.0.1 www." + domain + "\n";
      print(entries);
      appendToHosts(system_.console, hosts, entries);
    }
  }

  // The number of running daemons: root's processes (by real user, which a setuid program
  // started by someone else does not change) that carry the daemon's name and whose whole
  // command line is the installed daemon's path, as the launcher starts it. Any user can start
  // a program under any name or with any command line, so a process that is not root's, or
  // that only mentions the daemon, is not one. Absent when a list cannot be read.
  std::optional<std::size_t> runningDaemons() {
    Commands& commands = system_.commands;
    const std::optional<std::set<int>> named =
        parseProcessIds(commands.runProgram("pgrep", {"-U", "0", "-x", std::string(kDaemonName)}));
    if (!named) return std::nullopt;
    const std::optional<std::set<int>> started = parseProcessIds(commands.runProgram(
        "pgrep", {"-U", "0", "-f", "-x", exactPattern(at(paths::kDaemon).string())}));
    if (!started) return std::nullopt;
    return static_cast<std::size_t>(std::count_if(
        named->begin(), named->end(), [&](int pid) { return started->count(pid) != 0; }));
  }

  // False when the pass has to end: a daemon could not be started.
  bool livenessCheck() {
    const std::optional<std::size_t> daemons = runningDaemons();
    // A list that cannot be read does not count as "none runs".
    if (daemons == std::size_t{0} && itemExists(at(paths::kDaemon))) return launchDaemon();

    print("Wardend is running or doesnt exist");
    // Nothing is ended on a list that cannot be read: it tells nothing about duplicates.
    print(daemons ? std::to_string(*daemons) : "the process list could not be read");
    if (daemons && *daemons >= 2) {
      print("more than one wardend running, kill all");
      (void)system_.commands.runShell(std::string(kEndEveryDaemon));
      system_.clock.sleepFor(kBeforeDaemonStart);
      if (!launchDaemon()) return false;
    }
    if (!itemExists(at(paths::kDaemon))) reportMissingDaemon();
    return true;
  }

  void reportMissingDaemon() {
    const std::string uuid = deviceUUID(system_.console, system_.commands);
    const nlohmann::json body = {{"uuid", uuid}, {"deviceType", "MacOs"}, {"permissionStatus", 1}};
    print(json::dumpCompact(body).value_or(""));
    // The answer is not looked at.
    JSONSender sender(system_.console, system_.http);
    RequestSigner signer(system_.console, system_.clock, at(paths::kDeviceKey));
    sender.signWith(&signer);
    (void)sender.postJSON(system_.settings.serviceBaseURL + std::string(endpoints::kPCMonitorInfo),
                          body);
  }

  // False when the pass has to end: a deletion, move or daemon start failed.
  bool componentRefresh() {
    for (const StagedComponent& list : kStagedBlockLists) {
      if (!isStaged(list.staged)) continue;
      if (!replaceWithStaged(list)) return false;
    }
    const StagedComponent daemon{paths::kStagedDaemon, paths::kDaemon, paths::kPrivateDaemon};
    if (isStaged(daemon.staged)) {
      if (itemExists(at(daemon.privateInstalled))) {
        (void)system_.commands.runShell(std::string(kEndEveryDaemon));
      }
      if (!replaceWithStaged(daemon)) return false;
      system_.clock.sleepFor(kBeforeDaemonStart);
      if (!launchDaemon()) return false;
    }
    return true;
  }

  // A staged file that anyone but root could have written is treated as not staged; a missing
  // one fails the ownership test too.
  bool isStaged(std::string_view staged) const { return isOwnedByRootOnly(at(staged)); }

  // The installed file (reached through /etc, the link to /private/etc) is replaced by a rename
  // over it, never deleted first: the daemon's and the lists' names are never free.
  bool replaceWithStaged(const StagedComponent& component) {
    if (const Status s = moveStaged(component.staged, component.installed, true); !s) {
      print(s.error());
      return false;
    }
    return true;
  }

  bool launchDaemon() {
    if (const Status s = launcher_.launch(at(paths::kDaemon)); !s) {
      print(s.error());
      return false;
    }
    return true;
  }

  System& system_;
  DaemonLauncher& launcher_;
  ProcessList& processes_;
  // Root for the root "/"; in a sandbox root, whoever made it.
  const uid_t owner_;
};

}  // namespace

int runWatchdogPass(System& system, DaemonLauncher& launcher, ProcessList& processes) {
  WatchdogPass pass(system, launcher, processes);
  return pass.run();
}

std::optional<std::set<int>> parseProcessIds(const std::optional<std::string>& listed) {
  if (!listed) return std::nullopt;
  std::set<int> pids;
  for (const std::string& line : splitAtNewlines(*listed)) {
    if (line.empty()) continue;
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    int pid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) return std::nullopt;
    pids.insert(pid);
  }
  return pids;
}

std::string exactPattern(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace tg::watchdog
