// The stand-in osascript: answers the AppleScript texts the programs run against the simulated
// desktop, with osascript's own output, error forms and exit statuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/sim_state.h"

namespace tg::sim {

struct ToolResult {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Reads an AppleScript string literal that makes up the whole of the text: double quotes
// around characters in which \" \\ \n \t \r are escapes. Absent when the text is anything else.
[[nodiscard]] std::optional<std::string> parseStringLiteral(std::string_view text);

// Runs one script source (the -e lines joined by line feeds).
[[nodiscard]] ToolResult runAppleScript(const SimContext& sim, const std::string& source);

}  // namespace tg::sim
