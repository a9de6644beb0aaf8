// The stand-ins for the Mac's command-line tools. Each takes its arguments (without the program
// name) and answers with the tool's output and exit status; the events log gets one line per
// call from the caller (runStandIn).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sim/osascript.h"
#include "sim/sim_state.h"

namespace tg::sim {

using Args = std::vector<std::string>;

// osascript -e LINE [-e LINE ...]
[[nodiscard]] ToolResult osascriptTool(const SimContext& sim, const Args& args);
// ioreg [-c CLASS] [-d DEPTH] [-l] [-r] [-w N]
[[nodiscard]] ToolResult ioregTool(const SimContext& sim, const Args& args);
// pmset -g | displaysleepnow | sleepnow
[[nodiscard]] ToolResult pmsetTool(const SimContext& sim, const Args& args);
// systemsetup -setcomputersleep MINUTES|Never | -getcomputersleep
[[nodiscard]] ToolResult systemsetupTool(const SimContext& sim, const Args& args);
// caffeinate [-disu] [-t SECONDS]: -u declares user activity; waits out the timeout.
[[nodiscard]] ToolResult caffeinateTool(const SimContext& sim, const Args& args);
// open BUNDLE | open -a NAME|BUNDLE | open URL | open FILE
[[nodiscard]] ToolResult openTool(const SimContext& sim, const Args& args);
// launchctl load PLIST | unload PLIST | list
[[nodiscard]] ToolResult launchctlTool(const SimContext& sim, const Args& args);
// codesign -dv [-v...] BUNDLE: the bundle's signature as `macsim sign` made it, on standard
// error in the forms the Mac's codesign prints.
[[nodiscard]] ToolResult codesignTool(const SimContext& sim, const Args& args);

// profiles list | install -path FILE | remove -identifier ID: the computer-level configuration
// profiles, in the forms the Mac's profiles tool prints. "install" stands for the
// administrator's approval in System Settings (the Mac's own tool no longer installs one); it
// puts the forced settings of the profile's managed-preferences payloads into
// "/Library/Managed Preferences/DOMAIN.plist", where the browsers read them.
[[nodiscard]] ToolResult profilesTool(const SimContext& sim, const Args& args);
// dseditgroup -o checkmember -m USER admin | -o edit -a|-d USER -t user admin: membership of
// the admin group, answered as the Mac's tool does.
[[nodiscard]] ToolResult dseditgroupTool(const SimContext& sim, const Args& args);

// ps: the system's ps without the processes caught between fork and exec. On a Mac a program
// started with posix_spawn appears only once it runs its own program; on Linux the moment in
// between shows the parent's command line, which would make `ps ax | grep Wardend` count a
// daemon twice.
[[nodiscard]] ToolResult psTool(const Args& args);

// Drops the rows of ps output whose process is forked without exec; the PID column is found
// from the header line.
[[nodiscard]] std::string withoutHalfStartedProcesses(const std::string& psOutput,
                                                      bool (*halfStarted)(int pid));

// pgrep [-afx] [-U uid[,uid...]] pattern: the Mac's pgrep over the real process table. It
// matches the process name (or with -f the whole command line, arguments joined by spaces) as an
// extended regular expression, whole with -x; -U keeps processes of those real users. Like the
// Mac's, it never lists itself or (without -a) its ancestors, and a process forked but not yet
// running its own program is not listed under its parent's name.
[[nodiscard]] ToolResult pgrepTool(const Args& args);

// The names the stand-ins are installed under.
inline constexpr std::array<std::string_view, 13> kStandInTools = {
    "osascript", "ioreg", "pmset", "systemsetup", "caffeinate", "launchctl",  "open",
    "sudo",      "ps",    "pgrep", "codesign",    "profiles",   "dseditgroup"};

// Whether the name is one of the stand-in tools (sudo included).
[[nodiscard]] bool isStandInTool(std::string_view name);

// Logs the call to the events log and runs the named stand-in; sudo replaces this process
// with the command it is given. Returns the exit status.
int runStandIn(const SimContext& sim, const std::string& tool, const Args& args);

}  // namespace tg::sim
