#include "common/command_runner.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/layout.h"
#include "common/platform/commands.h"
#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"

namespace tg {
namespace {

using testing::FakeCommands;
using testing::FakeConsole;
using testing::FakeDefaults;
using testing::SandboxRoot;

TEST(RunShell, KeepsOutputUntrimmedAndTellsEmptyFromAbsent) {
  FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  EXPECT_EQ(commands.runShell("echo abc"), std::optional<std::string>("abc\n"));
  EXPECT_EQ(commands.runShell("true"), std::optional<std::string>(""));
  // A failing command gives what it printed; the exit status is not looked at.
  EXPECT_EQ(commands.runShell("printf partial; exit 3"), std::optional<std::string>("partial"));
  EXPECT_EQ(commands.runShell("printf 'caf\\303\\251'"), std::optional<std::string>("café"));
}

TEST(RunShell, OutputThatIsNotUTF8IsAbsent) {
  FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  EXPECT_EQ(commands.runShell("printf 'ab\\377cd'"), std::nullopt);
  EXPECT_EQ(commands.runShell("printf '\\300\\200'"), std::nullopt);            // overlong form
  EXPECT_EQ(commands.runProgram("printf", {"\\355\\240\\200"}), std::nullopt);  // surrogate
}

TEST(RunShell, OutputLargerThanAPipeBufferArrivesWhole) {
  FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  // 1 MiB, sixteen times a Linux pipe buffer, with a second writer on standard error.
  auto out = commands.runShell("head -c 1048576 /dev/zero | tr '\\0' x; echo noise >&2");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1048576u);
  EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
}

TEST(RunShell, UsesAShellThatUnderstandsDoubleBracketTests) {
  FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  EXPECT_EQ(commands.runShell("if [[ \"a coreaudiod b\" == *\"coreaudiod\"* ]]; then echo yes; "
                              "else echo no; fi"),
            std::optional<std::string>("yes\n"));
}

TEST(RunProgram, PassesEachArgumentLiterally) {
  FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  const std::string hostile = "Mine craft\"; rm -rf / #$(id)'";
  EXPECT_EQ(commands.runProgram("printf", {"%s|%s", hostile, "b"}),
            std::optional<std::string>(hostile + "|b"));
  EXPECT_EQ(commands.runProgram("/bin/echo", {"x"}), std::optional<std::string>("x\n"));
}

// The failure to start is a line on the console, where the log and the tests see it.
TEST(RunProgram, AProgramThatCannotStartGivesTheEmptyTextAndSaysWhy) {
  FakeConsole console;
  ProcessCommands commands(console);
  EXPECT_EQ(commands.runProgram("/nonexistent/tool", {}), std::optional<std::string>(""));
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"/nonexistent/tool: No such file or directory"});
  console.clear();
  EXPECT_EQ(commands.runShellQuietly("exit 0"), std::optional<std::string>(""));
  EXPECT_TRUE(console.lines().empty());
}

// This process ignores SIGPIPE and blocks SIGUSR1 in the calling thread, as Wardend and Wardkeep
// may; restored when it goes away.
class InheritedSignalState {
 public:
  InheritedSignalState() {
    previousPipe_ = std::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previousMask_);
  }
  ~InheritedSignalState() {
    std::signal(SIGPIPE, previousPipe_);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }
  InheritedSignalState(const InheritedSignalState&) = delete;
  InheritedSignalState& operator=(const InheritedSignalState&) = delete;

 private:
  void (*previousPipe_)(int) = SIG_DFL;
  sigset_t previousMask_{};
};

// A command that sends itself a signal at its default action ends there and prints nothing; one
// that inherited the signal ignored or blocked would go on and print.
TEST(ProcessCommands, CommandsStartWithEverySignalAtItsDefaultAndNoneBlocked) {
  const InheritedSignalState state;
  FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  for (const char* signal : {"PIPE", "USR1"}) {
    SCOPED_TRACE(signal);
    const std::string script = std::string("kill -") + signal + " $$; echo survived";
    EXPECT_EQ(commands.runShell(script), "");
    EXPECT_EQ(commands.runProgram("/bin/sh", {"-c", script}), "");
    EXPECT_EQ(commands.runShellQuietly(script), "");
  }
  // The calling process keeps its own state.
  EXPECT_EQ(commands.runShell("echo alive"), "alive\n");
}

TEST(RunAppleScript, TrimsResultsAndReportsOnlyRunTimeErrors) {
  struct Case {
    ScriptOutcome outcome;
    std::string result;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {FakeCommands::ok("5\n"), "5", {}},
      {FakeCommands::ok(""), "", {}},
      {FakeCommands::ok(" Running\n"), "Running", {}},
      {FakeCommands::compileError(), "", {}},
      {FakeCommands::runtimeError("Safari got an error: Can’t get window 1. (-1719)"),
       "",
       {"Error: Safari got an error: Can’t get window 1. (-1719)"}},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    FakeCommands commands;
    commands.answerScript("the script", c.outcome);
    EXPECT_EQ(runAppleScript(console, commands, "the script"), c.result);
    EXPECT_EQ(console.lines(), c.printed);
  }
}

// A stand-in osascript that answers like the real tool: results on standard output, compile and
// run-time errors on standard error with exit status 1.
class OsascriptOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = sandbox_.root() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "osascript") << R"SH(#!/bin/sh
case "$2" in
  "return 5") echo 5 ;;
  "return") ;;
  "bad syntax") echo "0:3: syntax error: Expected end of line but found identifier. (-2741)" >&2; exit 1 ;;
  *) echo "0:40: execution error: Safari got an error: Can’t get window 1. Invalid index. (-1719)" >&2; exit 1 ;;
esac
)SH";
    std::filesystem::permissions(bin / "osascript", std::filesystem::perms::owner_all);
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  SandboxRoot sandbox_;
  std::string oldPath_;
};

TEST_F(OsascriptOnPath, TellsCompileErrorsFromRunTimeErrors) {
  FakeConsole console;
  ProcessCommands commands(console);
  EXPECT_EQ(runAppleScript(console, commands, "return 5"), "5");
  EXPECT_EQ(runAppleScript(console, commands, "return"), "");
  EXPECT_EQ(runAppleScript(console, commands, "bad syntax"), "");
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(runAppleScript(console, commands, "tell application \"Safari\" to close window 1"), "");
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"Error: Safari got an error: Can’t get window 1. Invalid "
                                     "index. (-1719)"});
}

}  // namespace
}  // namespace tg
