#include "common/command_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_io.h"
#include "common/layout.h"
#include "common/platform/commands.h"
#include "common/platform/console.h"
#include "common/platform/defaults.h"
#include "common/time_zone.h"
#include "common/unique_fd.h"

namespace tg {

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string runAppleScript(Console& console, Commands& commands, const std::string& source) {
  return runAppleScriptChecked(console, commands, source).value_or(std::string());
}

std::optional<std::string> runAppleScriptChecked(Console& console, Commands& commands,
                                                 const std::string& source) {
  ScriptOutcome outcome = commands.executeAppleScript(source);
  switch (outcome.kind) {
    case ScriptOutcome::Kind::CompileError:
      return std::nullopt;
    case ScriptOutcome::Kind::RuntimeError:
      console.print("Error: " + outcome.errorInfo);
      return std::nullopt;
    case ScriptOutcome::Kind::Ok:
      break;
  }
  return trimmed(outcome.value);
}

}  // namespace tg
