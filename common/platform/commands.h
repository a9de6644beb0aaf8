// Runs shell command lines, programs and AppleScript.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tg {

class Console;

// What the script host made of one AppleScript source text.
struct ScriptOutcome {
  enum class Kind { Ok, CompileError, RuntimeError };
  Kind kind = Kind::Ok;
  std::string value;      // the result's string value (Ok); untrimmed
  std::string errorInfo;  // the description of the error details (RuntimeError)
};

class Commands {
 public:
  virtual ~Commands() = default;
  // Runs the line with the shell and returns its whole standard output; absent when the
  // output is not UTF-8. The exit status is not looked at.
  virtual std::optional<std::string> runShell(const std::string& commandLine) = 0;
  // As runShell, but a shell that cannot be started yields the empty text without a word (the
  // caller notices the missing effect itself).
  virtual std::optional<std::string> runShellQuietly(const std::string& commandLine) = 0;
  // Starts the program directly with an argument vector (no shell); output as runShell.
  // A program name without a slash is looked up on PATH.
  virtual std::optional<std::string> runProgram(const std::string& program,
                                                const std::vector<std::string>& arguments) = 0;
  // Compiles and runs AppleScript source.
  virtual ScriptOutcome executeAppleScript(const std::string& source) = 0;
};

// Commands through real processes: the shell, posix_spawn and osascript. A command that cannot
// be started is reported on the console ("/bin/sh: No such file or directory").
class ProcessCommands final : public Commands {
 public:
  explicit ProcessCommands(Console& console) : console_(console) {}
  std::optional<std::string> runShell(const std::string& commandLine) override;
  std::optional<std::string> runShellQuietly(const std::string& commandLine) override;
  std::optional<std::string> runProgram(const std::string& program,
                                        const std::vector<std::string>& arguments) override;
  ScriptOutcome executeAppleScript(const std::string& source) override;

 private:
  Console& console_;
};

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool isValidUTF8(const std::string& bytes);

}  // namespace tg
