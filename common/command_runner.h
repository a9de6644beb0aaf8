// Running AppleScript with the programs' error reporting, and Wardend's log file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tg {

class Commands;
class Console;
class Defaults;
class Layout;

// Runs the script and returns its result trimmed of white space and line feeds. A script that
// cannot be compiled gives the empty text silently; one that fails prints "Error: " and the error
// details and gives the empty text.
std::string runAppleScript(Console& console, Commands& commands, const std::string& source);

// As runAppleScript, but absent when the script fails or cannot be compiled, so that a failure
// can be told from an empty result.
[[nodiscard]] std::optional<std::string> runAppleScriptChecked(Console& console, Commands& commands,
                                                               const std::string& source);

// Trims white space and line feeds at both ends.
[[nodiscard]] std::string trimmed(const std::string& text);

}  // namespace tg
