/*
 * Plays the command-line tools of a simulated Mac. runStandIn takes a tool name and its arguments,
 * and the tool functions answer with a ToolResult holding exit status, standard output and error
 * output, which runStandIn then writes to the process's own streams. What one call changes, later
 * calls see through a shared JSON state, read with readState and changed inside the callback given
 * to updateState: sound, sleep, idle time, browser tabs, profiles and administrators live there.
 * ps and pgrep stand apart, since they look at the real processes of the machine, and sudo
 * replaces the process with the command it was given. Calls other than ps and pgrep are also
 * recorded with appendEvent before they run.
 */
#include "sim/tools.h"

#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <plist/plist.h>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "sim/desktop.h"
#include "sim/launchd.h"
#include "sim/processes.h"

namespace tg::sim {

namespace fs = std::filesystem;

namespace {

// Leaves standard output empty and ends the message with a newline, so callers pass it without
// one. The status is 1 unless given; dseditgroup passes 64 for an unknown group.
ToolResult fail(const std::string& message, int status = 1) {
  return {status, "", message + "\n"};
}

// Column layout of `pmset -g`: a leading space, the name padded to 21 characters, the value.
std::string pmsetLine(const std::string& name, const std::string& value) {
  std::string line = " " + name;
  // A name of 21 characters or more still gets one space, so the value stays a separate word:
  // "sleep" is followed by 16 spaces, "Sleep On Power Button", exactly 21 long, by one.
  line += name.size() < 21 ? std::string(21 - name.size(), ' ') : std::string(" ");
  return line + value + "\n";
}

// Succeeds only if strtol consumed the text to its end: "180" gives 180, "12x" is refused. A sign
// is accepted, so callers check the range themselves. On a refusal out may already have been
// overwritten.
bool parseWholeNumber(const std::string& text, long& out) {
  // Without this check an empty text would pass as 0, because strtol stops at once on the
  // terminating null.
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return *end == '\0';
}

// Takes simulated seconds and waits seconds * timeScale real ones: at a scale of 0.01, 2 simulated
// seconds take 20 milliseconds. Zero or less returns at once.
void sleepSimulated(const SimContext& sim, double seconds) {
  if (seconds > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * sim.timeScale));
}

bool isURL(const std::string& text) {
  const auto colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    // The cast matters for bytes above 127: isalpha is undefined for a negative char.
    if (!std::isalpha(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The default browser shows the address in a new tab of its front window.
ToolResult openURL(const SimContext& sim, const std::string& url) {
  const std::string browser = "Safari";
  // The browser has to be running before its entry is changed, so a failed launch leaves the tabs
  // as they were.
  if (!launchApp(sim, browser, true)) {
    return fail("No application knows how to open URL " + url + ".");
  }
  if (const tg::Status updated = updateState(sim,
                                             [&](nlohmann::json& state) {
                                               auto& app = state["apps"][browser];
                                               // Tabs left over from a window that is no longer
                                               // open are dropped, so the address becomes the first
                                               // tab of a new window. With a window open it joins
                                               // the existing tabs.
                                               if (!app.value("window", false))
                                                 app["tabs"] = nlohmann::json::array();
                                               app["window"] = true;
                                               app["tabs"].push_back(url);
                                               // The index counts from 0 and is taken after the
                                               // push, so it points at the new tab: after two
                                               // addresses in a fresh window, active is 1.
                                               app["active"] = app["tabs"].size() - 1;
                                             });
      !updated) {
    return fail(updated.error());
  }
  return {};
}

}  // namespace

// Accepts nothing but pairs of -e and a script. The scripts are joined with newlines into one
// source, so several -e options act as the successive lines of a single script.
ToolResult osascriptTool(const SimContext& sim, const Args& args) {
  const std::string usage =
      "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]";
  if (args.empty()) return fail(usage);
  std::string source;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // The length check catches a last -e that has no script after it, before args[i + 1] is read.
    if (args[i] != "-e" || i + 1 >= args.size()) return fail(usage);
    if (i > 0) source += "\n";
    source += args[i + 1];
  }
  return runAppleScript(sim, source);
}

// Of all the options only the class given with -c shapes the answer; the others are checked and
// otherwise ignored. The UUID and the idle time come from the state, the remaining properties are
// fixed text.
ToolResult ioregTool(const SimContext& sim, const Args& args) {
  std::string className;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // These options take a value, which is skipped here so that it is not mistaken for an option.
    // If the value is missing, the test fails and the option ends in the usage error below.
    if ((a == "-c" || a == "-d" || a == "-w" || a == "-k" || a == "-n" || a == "-p") &&
        i + 1 < args.size()) {
      if (a == "-c") className = args[i + 1];
      ++i;
    } else if (a.size() > 2 && a.rfind("-d", 0) == 0) {
      // -d2: depth written together with the option
    } else if (a != "-l" && a != "-r" && a != "-x" && a != "-a" && a != "-b" && a != "-i") {
      return fail(
          "usage: ioreg [-abfilrtxw] [-c class] [-d depth] [-k key] [-n name] "
          "[-p plane] [-w width]");
    }
  }
  const nlohmann::json state = readState(sim);
  // The root line is printed for any class. The two known classes add the device and their
  // properties, an empty class adds just the device line, and an unknown class leaves the root
  // alone, still with status 0.
  std::string out = "+-o Root  <class IORegistryEntry, id 0x100000100, retain 26>\n";
  const std::string device =
      "  +-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110, registered, "
      "matched, active, busy 0 (41726 ms), retain 39>\n";
  if (className == "IOPlatformExpertDevice") {
    out += device;
    out += "    {\n";
    out +=
        "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not "
        "serializable\"\n";
    out += "      \"#address-cells\" = <02000000>\n";
    out += "      \"IOPlatformSerialNumber\" = \"C02ZK0TLMD6T\"\n";
    out += "      \"IOPlatformUUID\" = \"" + state.value("platformUUID", std::string()) + "\"\n";
    out += "      \"model\" = <\"MacBookPro18,3\">\n";
    out += "      \"manufacturer\" = <\"Apple Inc.\">\n";
    out += "      \"compatible\" = <\"J314sAP\",\"MacBookPro18,3\",\"AppleARM\">\n";
    out += "      \"name\" = <\"device-tree\">\n";
    out += "    }\n    \n";
  } else if (className == "IOHIDSystem") {
    const double idle = idleSeconds(sim, state);
    // Readers expect a whole number of nanoseconds, so the value is rounded and printed without a
    // fraction or exponent: 120 idle seconds become 120000000000.
    const auto nanoseconds = static_cast<unsigned long long>(std::llround(idle * 1e9));
    out += device;
    out +=
        "    +-o AppleARMPE  <class AppleARMPE, id 0x100000111, registered, matched, active, "
        "busy 0 (39865 ms), retain 18>\n";
    out +=
        "      +-o IOResources  <class IOResources, id 0x100000112, registered, matched, "
        "active, busy 0 (0 ms), retain 60>\n";
    out +=
        "        +-o IOHIDSystem  <class IOHIDSystem, id 0x1000004a5, registered, matched, "
        "active, busy 0 (0 ms), retain 24>\n";
    out += "            {\n";
    out += "              \"HIDIdleTime\" = " + std::to_string(nanoseconds) + "\n";
    out += "              \"IOClass\" = \"IOHIDSystem\"\n";
    out += "              \"IOProviderClass\" = \"IOResources\"\n";
    out += "              \"IOMatchCategory\" = \"IOHID\"\n";
    out += "              \"IOUserClientClass\" = \"IOHIDUserClient\"\n";
    out += "            }\n            \n";
  } else if (className.empty()) {
    out += device;
  }
  return {0, out, ""};
}

// Matches complete argument lists, so an extra or unknown word falls through to the usage error.
// The -g forms read the state; displaysleepnow and sleepnow change it.
ToolResult pmsetTool(const SimContext& sim, const Args& args) {
  if (args.size() == 2 && args[0] == "-g" && args[1] == "assertions") {
    // The assertions by owning process, as `pmset -g assertions` lists them: coreaudiod's while
    // sound plays; no program of the simulated Mac holds the display awake.
    const nlohmann::json state = readState(sim);
    const bool sound = state.value("sound", false);
    std::string out = "Assertion status system-wide:\n";
    out += "   PreventUserIdleDisplaySleep    0\n";
    out += std::string("   PreventUserIdleSystemSleep     ") + (sound ? "1" : "0") + "\n";
    out += "Listed by owning process:\n";
    if (sound) {
      out +=
          "   pid 180(coreaudiod): [0x0000000100000001] 00:00:10 PreventUserIdleSystemSleep "
          "named: \"com.apple.audio.context.preventuseridlesleep\"  \n";
    }
    out += "Kernel Assertions: 0x4=USB\n";
    return {0, out, ""};
  }
  if (args.size() == 1 && args[0] == "-g") {
    const nlohmann::json state = readState(sim);
    // The fallback of 10 minutes is the same one systemsetupTool uses, so both tools agree before
    // any sleep time has been set.
    std::string sleep = std::to_string(state.value("computerSleep", 10));
    // While sound plays, coreaudiod holds an assertion that keeps the Mac from sleeping.
    if (state.value("sound", false)) sleep += " (sleep prevented by coreaudiod)";
    std::string out = "System-wide power settings:\nCurrently in use:\n";
    out += pmsetLine("standby", "1");
    out += pmsetLine("Sleep On Power Button", "1");
    out += pmsetLine("hibernatefile", "/var/vm/sleepimage");
    out += pmsetLine("powernap", "1");
    out += pmsetLine("networkoversleep", "0");
    out += pmsetLine("disksleep", "10");
    // This is the one line that a search for " sleep" with its leading space finds: in "disksleep"
    // and "displaysleep" another letter comes before the word, and "Sleep On Power Button" has a
    // capital. The audio test of the daemon relies on that.
    out += pmsetLine("sleep", sleep);
    out += pmsetLine("hibernatemode", "3");
    out += pmsetLine("ttyskeepawake", "1");
    out += pmsetLine("displaysleep", "10");
    out += pmsetLine("tcpkeepalive", "1");
    out += pmsetLine("lowpowermode", "0");
    out += pmsetLine("womp", "1");
    return {0, out, ""};
  }
  // Turns off the display alone; asleep stays as it was.
  if (args.size() == 1 && args[0] == "displaysleepnow") {
    if (const tg::Status updated =
            updateState(sim, [](nlohmann::json& s) { s["displayAsleep"] = true; });
        !updated) {
      return fail(updated.error());
    }
    return {};
  }
  if (args.size() == 1 && args[0] == "sleepnow") {
    if (const tg::Status updated = updateState(sim,
                                               [](nlohmann::json& s) {
                                                 // Both flags are set, because a sleeping Mac has its
                                                 // display off too. caffeinate -u clears both again.
                                                 s["asleep"] = true;
                                                 s["displayAsleep"] = true;
                                               });
        !updated) {
      return fail(updated.error());
    }
    return {0, "Sleeping now...\n", ""};
  }
  return fail("Usage: pmset <options>\nSee pmset(1) for details: 'man pmset'");
}

// Stores the computer's sleep time in minutes under computerSleep, the value that pmset -g shows
// on its sleep line.
ToolResult systemsetupTool(const SimContext& sim, const Args& args) {
  if (args.size() == 2 && args[0] == "-setcomputersleep") {
    long minutes = 0;
    const std::string& value = args[1];
    // Never and Off are stored as 0, which -getcomputersleep turns back into "Never".
    if (value == "Never" || value == "never" || value == "Off" || value == "off") {
      minutes = 0;
    } else if (!parseWholeNumber(value, minutes) || minutes < 1 || minutes > 180) {
      return fail("Error: Invalid argument: " + value + ".");
    }
    if (const tg::Status updated =
            updateState(sim, [&](nlohmann::json& s) { s["computerSleep"] = minutes; });
        !updated) {
      return fail(updated.error());
    }
    return {0, "setcomputersleep: " + value + "\n", ""};
  }
  if (args.size() == 1 && args[0] == "-getcomputersleep") {
    // The long literal makes value() return a long, matching the type that -setcomputersleep
    // stores.
    const long minutes = readState(sim).value("computerSleep", 10L);
    return {0,
            minutes == 0 ? std::string("Computer Sleep: Never\n")
                         : "Computer Sleep: after " + std::to_string(minutes) + " minutes\n",
            ""};
  }
  return fail("Error: unknown or unsupported systemsetup option.");
}

// Handles -t and clusters of the letters d, i, s, u and m, such as "-di". Of these letters only u
// has an effect on the state; the others just pass the check.
ToolResult caffeinateTool(const SimContext& sim, const Args& args) {
  bool userActive = false;
  std::optional<double> timeout;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A -t without a number does not enter here, and since t is not among the cluster letters it
    // ends in the usage error.
    if (a == "-t" && i + 1 < args.size()) {
      long seconds = 0;
      if (!parseWholeNumber(args[++i], seconds) || seconds < 0)
        return fail("caffeinate: invalid timeout");
      timeout = static_cast<double>(seconds);
    } else if (a.size() > 1 && a[0] == '-' &&
               a.find_first_not_of("disum", 1) == std::string::npos) {
      if (a.find('u') != std::string::npos) userActive = true;
    } else {
      return fail("usage: caffeinate [-disu] [-t timeout] [-w pid] [utility arguments...]");
    }
  }
  if (userActive) {
    // Declared user activity counts as input and wakes the display.
    if (const tg::Status updated = updateState(sim,
                                               [&](nlohmann::json& s) {
                                                 setIdle(s, 0);
                                                 s["displayAsleep"] = false;
                                                 s["asleep"] = false;
                                               });
        !updated) {
      return fail(updated.error());
    }
    // Declared activity without -t lasts 5 simulated seconds. An explicit "-t 0" is kept, because
    // the test asks whether a timeout was given and not whether it is zero.
    if (!timeout) timeout = 5;
  }
  if (!timeout) {
    for (;;) ::pause();  // holds its assertion until it is killed, like the real tool
  }
  sleepSimulated(sim, *timeout);
  return {};
}

// Sorts the words into an application given with -a, ignored presentation options, and targets,
// then opens an application, an address or a bundle. Any word that is not a recognised option
// counts as a target.
ToolResult openTool(const SimContext& sim, const Args& args) {
  std::optional<std::string> application;
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-a" && i + 1 < args.size()) {
      application = args[++i];
    } else if (args[i] == "-g" || args[i] == "-n" || args[i] == "-F" || args[i] == "-W") {
      // Presentation options make no difference on the simulated desktop.
    } else {
      targets.push_back(args[i]);
    }
  }
  if (application) {
    // A slash tells a bundle path from an application name: "/Applications/Firefox.app" goes to
    // openBundle, "Firefox" to launchApp.
    const bool isPath = application->find('/') != std::string::npos;
    const auto pid = isPath ? openBundle(sim, *application) : launchApp(sim, *application, true);
    if (!pid) {
      return fail(isPath ? pid.error() : "Unable to find application named '" + *application + "'");
    }
    return {};
  }
  if (targets.empty())
    return fail(
        "Usage: open [-e] [-t] [-f] [-W] [-R] [-n] [-g] [-h] [-s <partial SDK name>][-b <bundle "
        "identifier>] [-a <application>] [-u URL] [filenames] [--args arguments]");
  // Targets are opened in the order given and the first failure ends the call; those opened before
  // it stay open.
  for (const auto& target : targets) {
    if (isURL(target)) {
      const ToolResult result = openURL(sim, target);
      if (result.status != 0) return result;
      continue;
    }
    const fs::path path(target);
    if (!fs::exists(path)) return fail("The file " + target + " does not exist.");
    // Only a directory ending in .app is started. Anything else that exists counts as opened, with
    // status 0 and nothing on the screen.
    if (path.extension() == ".app" && fs::is_directory(path)) {
      if (const auto opened = openBundle(sim, path); !opened) return fail(opened.error());
    }
    // Documents and settings panes open in their applications, which the simulated desktop
    // does not model beyond the events log.
  }
  return {};
}

// Loads, unloads and lists launch jobs. It reads the launchd table of the state, which maps a
// job's label to a process ID, but does not write it; the process ID is used to tell whether the
// job is running.
ToolResult launchctlTool(const SimContext& sim, const Args& args) {
  if (args.size() == 2 && (args[0] == "load" || args[0] == "unload")) {
    const auto job = loadLaunchJob(args[1]);
    if (!job) return fail(args[1] + ": " + job.error());
    const auto loaded = readState(sim).value("launchd", nlohmann::json::object());
    // A label that is absent or holds something other than an integer gives 0, which counts as not
    // running.
    const int pid = loaded.contains(job->label) && loaded[job->label].is_number_integer()
                        ? loaded[job->label].get<int>()
                        : 0;
    // An entry alone does not prove that the job runs, since its process may have ended, so the
    // process itself is checked. The test for a positive number comes first because 0 and negative
    // values address process groups in kill.
    const bool running = pid > 0 && isProcessAlive(pid);
    if (args[0] == "unload") {
      // Refusing here keeps the signal below from being sent to 0, which would reach this
      // process's own group. The signal is sent without waiting for the job to end.
      if (!running) return fail(args[1] + ": no such service is loaded");
      ::kill(pid, SIGTERM);
      return {};
    }
    // Loading a running job starts no second copy. The message goes to error output, yet the
    // status is 0.
    if (running) return {0, "", args[1] + ": service already loaded\n"};
    // The job is run by this same program, started again as "macsim launchd" with the job's file
    // and detached, so load returns while the job goes on. Its output goes to launchd.log in the
    // simulation's folder.
    const auto started =
        spawnDetached(sim.self, {"macsim", "launchd", args[1]}, sim.dir / "launchd.log");
    if (!started) {
      return fail(started.error());
    }
    return {};
  }
  if (args.size() == 1 && args[0] == "list") {
    std::string out = "PID\tStatus\tLabel\n";
    // The table needs a variable of its own: items() refers to the object it is called on, so
    // calling it directly on the temporary would leave the loop reading a destroyed value.
    const auto loaded = readState(sim).value("launchd", nlohmann::json::object());
    for (const auto& [label, pid] : loaded.items()) {
      // Entries whose process has ended are left out. The PID column shows a dash even for a
      // running job.
      if (pid.is_number_integer() && isProcessAlive(pid.get<int>())) out += "-\t0\t" + label + "\n";
    }
    return {0, out, ""};
  }
  return fail("Usage: launchctl <subcommand> ... | help [subcommand]");
}

// Drops the lines whose process halfStarted reports, and copies the rest in order. The check is
// passed in as a function, so it can be replaced by a fixed answer. Each line kept ends with a
// newline, even if the last one came without.
std::string withoutHalfStartedProcesses(const std::string& psOutput, bool (*halfStarted)(int)) {
  std::istringstream lines(psOutput);
  std::string line;
  std::string out;
  // Stays -1 if the header has no PID column; then no line can be judged and all are kept.
  int pidColumn = -1;
  bool header = true;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> columns;
    for (std::string w; words >> w;) columns.push_back(w);
    if (header) {
      header = false;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        // Columns are counted as words, not characters: in "USER PID %CPU COMMAND" the index is 1,
        // in "PID TTY STAT TIME COMMAND" it is 0. The words before the PID must therefore contain
        // no blanks.
        if (columns[i] == "PID") pidColumn = static_cast<int>(i);
      }
      out += line + "\n";
      continue;
    }
    if (pidColumn >= 0 && static_cast<std::size_t>(pidColumn) < columns.size()) {
      char* end = nullptr;
      const long pid = std::strtol(columns[pidColumn].c_str(), &end, 10);
      // Only a word that is a positive number from start to end is looked up, so a line with
      // anything else in that column is kept.
      if (*end == '\0' && pid > 0 && halfStarted(static_cast<int>(pid))) continue;
    }
    out += line + "\n";
  }
  return out;
}

// Runs the system's ps with the same arguments, collects its standard output through a pipe and
// filters it with withoutHalfStartedProcesses. Its error output is not captured and goes where
// this process's own goes.
ToolResult psTool(const Args& args) {
  // The real ps, by its absolute path: the stand-in itself comes first on PATH.
  const char* real = ::access("/bin/ps", X_OK) == 0 ? "/bin/ps" : "/usr/bin/ps";
  int ends[2];
  // Close-on-exec keeps both pipe ends out of ps. The descriptor made by dup2 in the child does
  // not inherit the flag, so standard output survives the exec.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("ps: cannot make a pipe");
  tg::UniqueFd reader(ends[0]);
  tg::UniqueFd writer(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) return fail("ps: cannot start");
  if (child == 0) {
    // The copy on standard output stays open in ps; both ends close at the exec.
    ::dup2(writer.get(), STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(real)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(real, argv.data());
    ::_exit(127);
  }
  // The parent has to give up its writing end: while any copy is open, read never reports the end
  // of the output and the loop below would wait forever.
  writer.reset();
  std::string text;
  char buffer[65536];
  // Everything is read before waitpid. In the other order, a listing larger than the pipe's buffer
  // would block ps in its write while the parent waits for it to exit.
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      // A read interrupted by a signal is tried again; other errors end the reading with the text
      // received so far.
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  reader.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ToolResult result;
  // A ps ended by a signal reports 1. If the exec failed, the child's 127 comes through here with
  // empty output.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  result.out = withoutHalfStartedProcesses(text, isForkedWithoutExec);
  return result;
}

// Lists the IDs of matching processes one per line, in ascending order. The status separates the
// outcomes: 0 for a match, 1 for none, 2 for a bad call, an unknown user or a broken pattern.
ToolResult pgrepTool(const Args& args) {
  const ToolResult usage = {2, "", "usage: pgrep [-afx] [-U uid[,uid...]] pattern\n"};
  bool full = false;
  bool exact = false;
  bool withAncestors = false;
  // Absent means that processes of any user qualify, which differs from a set that happens to be
  // empty.
  std::optional<std::set<unsigned>> realUsers;
  std::optional<std::string> pattern;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first word that is not an option becomes the pattern, and it must be the last argument:
    // any word after it, even an option, is a usage error. A lone "-" counts as a pattern.
    if (pattern || arg.size() < 2 || arg[0] != '-') {
      if (pattern) return usage;
      pattern = arg;
      continue;
    }
    // Letters may be combined, so "-fx" equals "-f -x". U differs, as it takes the rest of its
    // word or else the next argument: "-U501" and "-U 501" give the same list.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (arg[k] == 'f') {
        full = true;
      } else if (arg[k] == 'x') {
        exact = true;
      } else if (arg[k] == 'a') {
        withAncestors = true;
      } else if (arg[k] == 'U') {
        std::string list = arg.substr(k + 1);
        if (list.empty()) {
          if (++i >= args.size()) return usage;
          list = args[i];
        }
        // Starts an empty set, so a second -U replaces the first list and does not add to it.
        realUsers.emplace();
        std::istringstream users(list);
        for (std::string user; std::getline(users, user, ',');) {
          char* end = nullptr;
          const unsigned long id = std::strtoul(user.c_str(), &end, 10);
          // A part made of digits is taken as a user ID and anything else is looked up as a name:
          // "501,sam" puts 501 and sam's ID into the set. An empty part is not read as 0, which
          // would mean root.
          if (!user.empty() && *end == '\0') {
            realUsers->insert(static_cast<unsigned>(id));
          } else if (const passwd* entry = ::getpwnam(user.c_str())) {
            realUsers->insert(entry->pw_uid);
          } else {
            return {2, "", "pgrep: Unknown user '" + user + "'\n"};
          }
        }
        // The rest of this word was the user list, so its characters must not be read as further
        // option letters.
        break;
      } else {
        return usage;
      }
    }
  }
  if (!pattern) return usage;

  regex_t expression;
  // The parentheses make the anchors hold for the whole pattern: with -x, "a|b" becomes "^(a|b)$".
  // Without them "^a|b$" would also match any name that merely begins with a or ends with b.
  const std::string source = exact ? "^(" + *pattern + ")$" : *pattern;
  if (::regcomp(&expression, source.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    return {2, "", "pgrep: Cannot compile regular expression `" + *pattern + "'\n"};
  }
  std::map<int, ProcessIdentity> processes;
  // Takes one picture of the processes, used both for the climb through the parents and for the
  // matching. IDs for which settledProcess gives nothing are left out; the map's order makes the
  // output ascend.
  for (const int pid : processIds()) {
    if (std::optional<ProcessIdentity> p = settledProcess(pid)) processes.emplace(pid, *p);
  }
  // As on a Mac, pgrep never lists itself nor, unless asked to, the processes it descends from.
  std::set<int> excluded{static_cast<int>(::getpid())};
  // Climbs from parent to parent and adds each to the excluded set. It ends at 0, at a parent
  // missing from the picture, or when an insertion finds the ID already there, which prevents an
  // endless loop. With -a it does not run, and only pgrep itself stays excluded.
  for (int pid = static_cast<int>(::getppid());
       !withAncestors && pid > 0 && excluded.insert(pid).second;) {
    const auto it = processes.find(pid);
    pid = it == processes.end() ? 0 : it->second.parent;
  }
  ToolResult result{1, "", ""};
  for (const auto& [pid, process] : processes) {
    if (excluded.count(pid) != 0) continue;
    // The comparison uses the real user, not the effective one.
    if (realUsers && realUsers->count(process.realUser) == 0) continue;
    std::string subject = process.name;
    // With -f the pattern is tested against the arguments joined by single spaces, so {"sleep",
    // "30"} matches as "sleep 30". A process without arguments is skipped; without -f its name
    // would still be tested.
    if (full) {
      if (process.argv.empty()) continue;
      subject.clear();
      for (const auto& a : process.argv) subject += (subject.empty() ? "" : " ") + a;
    }
    if (::regexec(&expression, subject.c_str(), 0, nullptr, 0) != 0) continue;
    result.status = 0;
    result.out += std::to_string(pid) + "\n";
  }
  ::regfree(&expression);
  return result;
}

// Describes the signature that readSignature finds in a bundle. Success and failure alike write to
// error output and leave standard output empty, so callers tell them apart by the status. Only the
// executable, the identifier and the team come from the bundle; sizes, hashes and versions are
// fixed text.
ToolResult codesignTool(const SimContext&, const Args& args) {
  std::optional<std::string> path;
  bool display = false;
  for (const std::string& a : args) {
    if (a == "-d" || a == "-dv" || a == "-dvv" || a == "--display") {
      display = true;
    } else if (a == "-v" || a == "-vv" || a.rfind("--verbose", 0) == 0) {
    } else if (!a.empty() && a[0] != '-' && !path) {
      path = a;
    } else {
      return fail("Usage: codesign -d [options] path ...");
    }
  }
  // One of the display options is required: "-v" alone with a path gives the usage error, as does
  // a second path.
  if (!display || !path) return fail("Usage: codesign -d [options] path ...");
  const fs::path bundle(*path);
  const auto signature = readSignature(bundle);
  // Existence is tested before the signature, so a missing bundle is reported as missing and not
  // as unsigned. The desktop's reading of the answer keeps these two cases apart.
  if (!fs::exists(bundle)) return fail(*path + ": No such file or directory");
  if (!signature) return fail(*path + ": code object is not signed at all");
  const std::string executable =
      (bundle / "Contents/MacOS" / infoPlistString(bundle, "CFBundleExecutable")).string();
  // A signature with an empty team is an ad-hoc one and reports "TeamIdentifier=not set"; having
  // no signature at all has already returned above.
  const bool adhoc = signature->team.empty();
  std::string out = "Executable=" + executable + "\nIdentifier=" + signature->identifier +
                    "\nFormat=app bundle with Mach-O thin (arm64)\n";
  if (adhoc) {
    out +=
        "CodeDirectory v=20400 size=647 flags=0x2(adhoc) hashes=12+7 location=embedded\n"
        "Signature=adhoc\nInfo.plist entries=22\nTeamIdentifier=not set\n";
  } else {
    out +=
        "CodeDirectory v=20500 size=218565 flags=0x10000(runtime) hashes=6819+7 "
        "location=embedded\nSignature size=9046\nTimestamp=12 Mar 2024 at 18:02:11\n"
        "Info.plist entries=32\nTeamIdentifier=" +
        signature->team + "\nRuntime Version=14.2.0\n";
  }
  out += "Sealed Resources version=2 rules=13 files=4\nInternal requirements count=" +
         std::string(adhoc ? "0 size=12" : "1 size=216") + "\n";
  return {0, "", out};
}

bool isStandInTool(std::string_view name) {
  for (const auto tool : kStandInTools) {
    if (tool == name) return true;
  }
  return false;
}

namespace {

// Gives an empty text for a null dictionary, a missing key or a value that is not a string, so
// callers need no checks of their own. The node belongs to the dictionary and is not freed here.
std::string plistString(plist_t dict, const char* key) {
  plist_t node = dict != nullptr ? plist_dict_get_item(dict, key) : nullptr;
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  // libplist hands out a newly allocated copy, which is why it is freed after being copied into
  // the string.
  plist_get_string_val(node, &value);
  std::string text = value != nullptr ? value : "";
  std::free(value);
  return text;
}

// The forced settings of each managed-preferences payload, by preference domain.
std::map<std::string, std::string> forcedPreferences(plist_t profile) {
  // The settings sit deep in the profile: PayloadContent, a payload of the managed-preferences
  // type, its own PayloadContent, the domain, Forced, the first entry, mcx_preference_settings. A
  // level that is missing or of the wrong type skips that payload or domain without an error. If a
  // domain occurs twice, the later settings replace the earlier.
  std::map<std::string, std::string> domains;
  plist_t payloads = plist_dict_get_item(profile, "PayloadContent");
  if (payloads == nullptr || plist_get_node_type(payloads) != PLIST_ARRAY) return domains;
  for (uint32_t i = 0; i < plist_array_get_size(payloads); ++i) {
    plist_t payload = plist_array_get_item(payloads, i);
    if (plistString(payload, "PayloadType") != "com.apple.ManagedClient.preferences") continue;
    plist_t content = plist_dict_get_item(payload, "PayloadContent");
    if (content == nullptr || plist_get_node_type(content) != PLIST_DICT) continue;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(content, &it);
    for (;;) {
      char* domain = nullptr;
      plist_t settings = nullptr;
      plist_dict_next_item(content, it, &domain, &settings);
      // libplist signals the end of the dictionary with a null key.
      if (domain == nullptr) break;
      plist_t forced = plist_dict_get_item(settings, "Forced");
      plist_t first = forced != nullptr && plist_get_node_type(forced) == PLIST_ARRAY
                          ? plist_array_get_item(forced, 0)
                          : nullptr;
      plist_t values =
          first != nullptr ? plist_dict_get_item(first, "mcx_preference_settings") : nullptr;
      // The checks are nested and do not jump to the next round, so that the key allocated for
      // this round is freed below whether or not settings were found.
      if (values != nullptr && plist_get_node_type(values) == PLIST_DICT) {
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(values, &xml, &length);
        domains[domain] = std::string(xml, length);
        std::free(xml);
      }
      std::free(domain);
    }
    std::free(it);
  }
  return domains;
}

}  // namespace

// Keeps two things in step: the preference files under the simulated root, one per domain, and the
// state, which holds the list of profiles and, under managedDomains, which domains each profile
// wrote. Removal depends on that record to find its files.
ToolResult profilesTool(const SimContext& sim, const Args& args) {
  const std::filesystem::path managed = sim.underRoot("/Library/Managed Preferences");
  if (args.size() == 1 && args[0] == "list") {
    const nlohmann::json profiles = readState(sim).value("profiles", nlohmann::json::array());
    if (profiles.empty()) return {0, "There are no configuration profiles installed\n", ""};
    std::string out;
    int n = 0;
    for (const auto& p : profiles) {
      const std::string at = "_computerlevel[" + std::to_string(++n) + "] attribute: ";
      out += at + "name: " + p.value("name", "") + "\n";
      out += at + "profileIdentifier: " + p.value("identifier", "") + "\n";
      out += at + "profileUUID: " + p.value("uuid", "") + "\n";
      out += at + "profileType: Configuration\n";
    }
    // The count is put into fixed wording, so a single profile reads "There are 1 configuration
    // profiles installed".
    out += "There are " + std::to_string(profiles.size()) + " configuration profiles installed\n";
    return {0, out, ""};
  }
  if (args.size() == 3 && args[0] == "install" && args[1] == "-path") {
    const auto text = tg::readWhole(args[2]);
    if (!text) return fail("profiles: " + text.error());
    plist_t root = nullptr;
    plist_from_xml(text->data(), static_cast<uint32_t>(text->size()), &root);
    // Text that does not parse, a root that is no dictionary and a wrong PayloadType give the same
    // error. The tree is freed only if parsing produced one.
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT ||
        plistString(root, "PayloadType") != "Configuration") {
      if (root) plist_free(root);
      return fail("profiles: the profile is not valid");
    }
    const std::string identifier = plistString(root, "PayloadIdentifier");
    const nlohmann::json entry = {{"identifier", identifier},
                                  {"name", plistString(root, "PayloadDisplayName")},
                                  {"uuid", plistString(root, "PayloadUUID")}};
    // The entry and the domains hold copies of their texts, so the tree can be freed right after
    // this call.
    const auto domains = forcedPreferences(root);
    plist_free(root);
    std::error_code ec;
    // An error is not reported at this point; if the folder is missing, writing the first file
    // into it fails and ends the install.
    std::filesystem::create_directories(managed, ec);
    for (const auto& [domain, xml] : domains) {
      tg::ReplaceOptions options;
      // Readable by every user and writable by the owner alone, so browsers running as an ordinary
      // user can read the settings.
      options.mode = 0644;
      if (const auto written = tg::replaceFile(managed / (domain + ".plist"), xml, options);
          !written) {
        return fail("profiles: " + written.error());
      }
    }
    // Comes after all files are written, so a failed write does not leave a profile listed as
    // installed.
    const tg::Status updated = updateState(sim, [&](nlohmann::json& s) {
      nlohmann::json kept = nlohmann::json::array();
      for (const auto& p : s.value("profiles", nlohmann::json::array())) {
        // An older entry with the same identifier is dropped first, so installing a profile again
        // updates it and moves it to the end of the list without duplicating it.
        if (p.value("identifier", "") != identifier) kept.push_back(p);
      }
      kept.push_back(entry);
      s["profiles"] = kept;
      nlohmann::json written = s.value("managedDomains", nlohmann::json::object());
      nlohmann::json names = nlohmann::json::array();
      for (const auto& [domain, xml] : domains) names.push_back(domain);
      // Recorded by identifier because the remove command is given nothing else and does not see
      // the profile file again.
      written[identifier] = names;
      s["managedDomains"] = written;
    });
    if (!updated) return fail(updated.error());
    return {0, "", ""};
  }
  if (args.size() == 3 && args[0] == "remove" && args[1] == "-identifier") {
    // An identifier that is not installed changes nothing and still returns 0.
    const tg::Status updated = updateState(sim, [&](nlohmann::json& s) {
      nlohmann::json kept = nlohmann::json::array();
      for (const auto& p : s.value("profiles", nlohmann::json::array())) {
        if (p.value("identifier", "") != args[2]) kept.push_back(p);
      }
      s["profiles"] = kept;
      nlohmann::json written = s.value("managedDomains", nlohmann::json::object());
      if (written.contains(args[2])) {
        for (const auto& domain : written[args[2]]) {
          std::error_code ec;
          // The error code overload keeps a file that cannot be deleted from throwing inside the
          // state update; the removal then carries on with the next domain.
          std::filesystem::remove(managed / (domain.get<std::string>() + ".plist"), ec);
        }
        written.erase(args[2]);
      }
      s["managedDomains"] = written;
    });
    if (!updated) return fail(updated.error());
    return {0, "", ""};
  }
  return fail("profiles: unknown or unsupported verb");
}

ToolResult dseditgroupTool(const SimContext& sim, const Args& args) {
  // Two call forms are known, told apart by length: "-o checkmember -m sam admin" has 5 words, "-o
  // edit -a sam -t user admin" has 7. The check also makes the indexing below valid.
  if (args.size() != 5 && args.size() != 7) return fail("Usage: dseditgroup [-o operation] ...");
  if (args[0] != "-o" || args.back() != "admin") return fail("Group not found.", 64);
  if (args.size() == 5 && args[1] == "checkmember" && args[2] == "-m") {
    const std::string& user = args[3];
    for (const auto& admin : readState(sim).value("administrators", nlohmann::json::array())) {
      if (admin == user) return {0, "yes " + user + " is a member of admin\n", ""};
    }
    // A negative answer is not an error: the sentence goes to standard output, and only the status
    // 1 sets it apart from a yes.
    return {1, "no " + user + " is NOT a member of admin\n", ""};
  }
  if (args.size() == 7 && args[1] == "edit" && (args[2] == "-a" || args[2] == "-d") &&
      args[4] == "-t" && args[5] == "user") {
    const bool add = args[2] == "-a";
    const std::string& user = args[3];
    const tg::Status updated = updateState(sim, [&](nlohmann::json& s) {
      // The user is first taken out and then, for -a, put back at the end. Adding a member twice
      // thus leaves one entry, and deleting someone who is not a member succeeds without effect.
      nlohmann::json kept = nlohmann::json::array();
      for (const auto& admin : s.value("administrators", nlohmann::json::array())) {
        if (admin != user) kept.push_back(admin);
      }
      if (add) kept.push_back(user);
      s["administrators"] = kept;
    });
    if (!updated) return fail(updated.error());
    return {0, "", ""};
  }
  return fail("Usage: dseditgroup [-o operation] ...");
}

// Runs one tool and returns its exit status. The order of the cases matters: sudo comes first
// because it replaces the process, ps and pgrep next because they need no simulated Mac, and the
// rest follow after the check for its folder.
int runStandIn(const SimContext& sim, const std::string& tool, const Args& args) {
  if (tool == "sudo") {
    appendEvent(sim, tool, args);
    // The simulated Mac already runs everything as root: sudo runs the command as it is.
    std::size_t first = 0;
    // Words beginning with a dash are skipped up to the command; "--" ends them, so the next word
    // is the command even if it starts with a dash.
    while (first < args.size() && args[first].size() > 1 && args[first][0] == '-') {
      if (args[first] == "--") {
        ++first;
        break;
      }
      ++first;
    }
    if (first >= args.size()) {
      std::fputs("usage: sudo command [arg ...]\n", stderr);
      return 1;
    }
    std::vector<char*> argv;
    for (std::size_t i = first; i < args.size(); ++i)
      argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only if execvp failed. On success the command has taken over this process, so its
    // output and exit status appear as sudo's own.
    std::fprintf(stderr, "sudo: %s: command not found\n", argv[0]);
    return 1;
  }
  if (tool == "ps" || tool == "pgrep") {
    // Stock tools of both systems, run on every watchdog pass: not events of the Mac.
    const ToolResult result = tool == "ps" ? psTool(args) : pgrepTool(args);
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    std::fflush(stdout);
    return result.status;
  }
  // The tools below work on the state kept in this folder, so without one they stop with an
  // explanation.
  if (sim.dir.empty()) {
    std::fprintf(stderr, "%s: MACSIM_DIR is not set; run inside a simulated Mac (macsim sandbox)\n",
                 tool.c_str());
    return 1;
  }
  // Logged before the tool runs, so a refused call is recorded too, and so is a caffeinate that
  // holds until it is killed.
  appendEvent(sim, tool, args);
  ToolResult result;
  if (tool == "osascript")
    result = osascriptTool(sim, args);
  else if (tool == "ioreg")
    result = ioregTool(sim, args);
  else if (tool == "pmset")
    result = pmsetTool(sim, args);
  else if (tool == "systemsetup")
    result = systemsetupTool(sim, args);
  else if (tool == "caffeinate")
    result = caffeinateTool(sim, args);
  else if (tool == "open")
    result = openTool(sim, args);
  else if (tool == "launchctl")
    result = launchctlTool(sim, args);
  else if (tool == "codesign")
    result = codesignTool(sim, args);
  else if (tool == "profiles")
    result = profilesTool(sim, args);
  else if (tool == "dseditgroup")
    result = dseditgroupTool(sim, args);
  else
    result = fail(tool + ": not a stand-in tool");
  std::fwrite(result.out.data(), 1, result.out.size(), stdout);
  std::fwrite(result.err.data(), 1, result.err.size(), stderr);
  std::fflush(stdout);
  return result.status;
}

}  // namespace tg::sim
