/*
 * Drives CommandLineDesktop and parseCodesignDisplay with FakeCommands standing in for the
 * command-line tools. A test first queues the text a tool would print, then calls the desktop and
 * checks the parsed value; where quoting matters, it also checks the recorded argument list. The
 * codesign tests take their tool output from files in the CODESIGN_FORMS folder.
 */
#include "common/platform/desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/platform/scripts.h"
#include "common/testing/fakes.h"

namespace tg {
namespace {

using testing::FakeCommands;

TEST(CommandLineDesktop, ReadsTheFrontmostApplicationFromSystemEvents) {
  FakeCommands commands;
  CommandLineDesktop desktop(commands);
  const std::string script(scripts::kFrontmostApplication);

  // The script answers with one value per line: process id, name, bundle path, bundle identifier.
  // The path arrives with a trailing slash and is expected back without it.
  commands.answerScriptOnce(script, FakeCommands::ok("812\nMinecraft Launcher\n/Applications/"
                                                     "Minecraft Launcher.app/\n"
                                                     "com.mojang.minecraftlauncher\n"));
  auto app = desktop.frontmostApplication();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->pid, 812);
  EXPECT_EQ(app->localizedName, "Minecraft Launcher");
  EXPECT_EQ(app->bundlePath, "/Applications/Minecraft Launcher.app");
  EXPECT_EQ(app->bundleIdentifier, "com.mojang.minecraftlauncher");

  // An application without a bundle identifier.
  commands.answerScriptOnce(script, FakeCommands::ok("813\njava\n/usr/bin/java\n\n"));
  app = desktop.frontmostApplication();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->localizedName, "java");
  // An empty fourth line is a valid answer: the identifier is an empty string and the other fields
  // still count.
  EXPECT_EQ(app->bundleIdentifier, "");

  for (const ScriptOutcome& bad :
       {FakeCommands::runtimeError("System Events got an error"), FakeCommands::ok(""),
        FakeCommands::ok("not a pid\nName\n/x.app")}) {
    commands.answerScriptOnce(script, bad);
    EXPECT_FALSE(desktop.frontmostApplication());
  }
}

TEST(CommandLineDesktop, IdleTimeTrustAndAlertsGoThroughTheTools) {
  FakeCommands commands;
  CommandLineDesktop desktop(commands);
  // The idle time is counted in nanoseconds, so 31000000000 / 1e9 gives 31.0 seconds. The tree
  // marks and quotes around the key are part of what the parser has to get past.
  commands.answer("ioreg -c IOHIDSystem", "    |   \"HIDIdleTime\" = 31000000000\n");
  EXPECT_DOUBLE_EQ(desktop.secondsSinceLastInput(), 31.0);

  commands.answerScriptOnce(std::string(scripts::kAccessibilityTrusted), FakeCommands::ok("true"));
  EXPECT_TRUE(desktop.isAccessibilityTrusted());
  commands.answerScriptOnce(std::string(scripts::kAccessibilityTrusted), FakeCommands::ok("false"));
  EXPECT_FALSE(desktop.isAccessibilityTrusted());

  // The alert's message is one argument, an escaped AppleScript literal.
  desktop.showModalAlert("disk \"full\" \\ now");
  const auto calls = commands.calls();
  // Inside the literal, each quote gains a backslash and the backslash is doubled. No shell stands
  // between, so AppleScript's quoting is the only one needed.
  ASSERT_EQ(calls.back().argv,
            (std::vector<std::string>{"osascript", "-e",
                                      "display alert \"disk \\\"full\\\" \\\\ now\""}));
}

std::string recordedCodesign(const std::string& name) {
  std::ifstream in(std::string(CODESIGN_FORMS) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A missing or empty recording fails here under its own name, rather than only as a puzzling
  // parse result in the caller.
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

TEST(CodesignDisplay, ReadsTheIdentifierTeamAndPlatformOfEveryRecordedForm) {
  struct Case {
    const char* form;
    // No value means codesign gave no usable answer. That differs from an identity with empty
    // fields, which is what unsigned code yields.
    std::optional<CodeSigningIdentity> identity;
  };
  const std::vector<Case> cases = {
      {"developer.txt", CodeSigningIdentity{"com.roblox.RobloxPlayer", "2CFABCH843"}},
      {"adhoc.txt", CodeSigningIdentity{"com.apple.ScriptEditor.id.Geometry-Dash", ""}},
      {"platform.txt", CodeSigningIdentity{"com.apple.Safari", "", true}},
      {"unsigned.txt", CodeSigningIdentity{}},
      {"missing.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(parseCodesignDisplay(recordedCodesign(c.form)), c.identity);
  }
  EXPECT_EQ(parseCodesignDisplay(""), std::nullopt);
  EXPECT_EQ(parseCodesignDisplay("sh: codesign: not found\n"), std::nullopt);
}

TEST(CommandLineDesktop, ReadsTheSignatureWithThePathAsOneArgument) {
  FakeCommands commands;
  CommandLineDesktop desktop(commands);
  // The quote, the spaces and $(x) would all change the command if the path were pasted into the
  // shell's text.
  const std::string path = "/Users/sam/Applications/Home\"work $(x).app";
  commands.answerContaining("codesign", recordedCodesign("developer.txt"));
  EXPECT_EQ(desktop.codeSigningIdentity(path),
            (CodeSigningIdentity{"com.roblox.RobloxPlayer", "2CFABCH843"}));
  const auto calls = commands.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, FakeCommands::Kind::Program);
  // After sh -c, the word following the command text becomes $0 and the next one $1, so the path
  // is never parsed as shell code. The redirection is needed because codesign prints its display
  // on standard error.
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"/bin/sh", "-c", "exec codesign -dv \"$1\" 2>&1", "codesign",
                                      path}));
  // Neither an option nor a name that adds a line reaches codesign.
  EXPECT_EQ(desktop.codeSigningIdentity("-v"), std::nullopt);
  EXPECT_EQ(desktop.codeSigningIdentity("/A.app\nTeamIdentifier=X"), std::nullopt);
  EXPECT_EQ(desktop.codeSigningIdentity(""), std::nullopt);
  // The count is still 1 from the first lookup, so none of the three refused paths started a
  // program.
  EXPECT_EQ(commands.calls().size(), 1u);
}

}  // namespace
}  // namespace tg
