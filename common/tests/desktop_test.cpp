#include "common/platform/desktop.h"

#include <gtest/gtest.h>

#include "common/platform/scripts.h"
#include "common/testing/fakes.h"

namespace tg {
namespace {

using testing::FakeCommands;

TEST(CommandLineDesktop, ReadsTheFrontmostApplicationFromSystemEvents) {
  FakeCommands commands;
  CommandLineDesktop desktop(commands);
  const std::string script(scripts::kFrontmostApplication);

  commands.answerScriptOnce(script, FakeCommands::ok("812\nMinecraft Launcher\n/Applications/"
                                                     "Minecraft Launcher.app/\n"));
  auto app = desktop.frontmostApplication();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->pid, 812);
  EXPECT_EQ(app->localizedName, "Minecraft Launcher");
  EXPECT_EQ(app->bundlePath, "/Applications/Minecraft Launcher.app");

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
  commands.answer("ioreg -c IOHIDSystem", "    |   \"HIDIdleTime\" = 31000000000\n");
  EXPECT_DOUBLE_EQ(desktop.secondsSinceLastInput(), 31.0);

  commands.answerScriptOnce(std::string(scripts::kAccessibilityTrusted), FakeCommands::ok("true"));
  EXPECT_TRUE(desktop.isAccessibilityTrusted());
  commands.answerScriptOnce(std::string(scripts::kAccessibilityTrusted), FakeCommands::ok("false"));
  EXPECT_FALSE(desktop.isAccessibilityTrusted());

  // The alert's message is one argument, an escaped AppleScript literal.
  desktop.showModalAlert("disk \"full\" \\ now");
  const auto calls = commands.calls();
  ASSERT_EQ(calls.back().argv,
            (std::vector<std::string>{"osascript", "-e",
                                      "display alert \"disk \\\"full\\\" \\\\ now\""}));
}

}  // namespace
}  // namespace tg
