// The stand-in osascript against the production script runner and desktop: the scripts the
// programs run, answered from the simulated desktop in osascript's own forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "common/platform/commands.h"
#include "common/platform/desktop.h"
#include "common/platform/scripts.h"
#include "common/testing/fakes.h"
#include "sim/osascript.h"
#include "sim/testing/simulated_mac.h"

namespace tg::sim {
namespace {

using ::testing::HasSubstr;
using testing::SimulatedMac;

constexpr const scripts::Browser& kEdge = scripts::kBrowsers[0];
constexpr const scripts::Browser& kChrome = scripts::kBrowsers[1];
constexpr const scripts::Browser& kSafari = scripts::kBrowsers[2];

testing::CommandResult osascript(const std::string& source) {
  return testing::runCommand("osascript -e " + testing::quoted(source));
}

TEST(StringLiteral, ReadsExactlyOneLiteral) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"\"Minecraft\"", "Minecraft"},
      {scripts::stringLiteral("a \"b\" \\c"), "a \"b\" \\c"},
      {"\"line\\nbreak\\ttab\"", "line\nbreak\ttab"},
      {"\"\"", ""},
      {"\"a\"b\"", std::nullopt},   // the literal ends early
      {"\"a\\\"", std::nullopt},    // the closing quote is escaped
      {"\"a\\q\"", std::nullopt},   // no such escape
      {"Minecraft", std::nullopt},  // no quotes
      {"\"a\" ", std::nullopt},     // text after the literal
  };
  for (const auto& c : cases) EXPECT_EQ(parseStringLiteral(c.text), c.value) << c.text;
}

TEST(Osascript, TellsCompileErrorsFromRunTimeErrorsAsTheProductionRunnerExpects) {
  SimulatedMac mac;
  tg::testing::FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);

  const auto unknown = osascript("return 5");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(
      std::regex_match(unknown.err, std::regex("[0-9]+:[0-9]+: syntax error: .+ \\(-[0-9]+\\)\n")))
      << unknown.err;
  EXPECT_EQ(commands.executeAppleScript("return 5").kind, ScriptOutcome::Kind::CompileError);

  // Safari runs without a window: reading its tab fails while running.
  mac.macsim("start Safari");
  const auto noWindow = osascript(std::string(kSafari.readURL));
  EXPECT_EQ(noWindow.status, 1);
  EXPECT_EQ(noWindow.out, "");
  EXPECT_TRUE(std::regex_match(noWindow.err,
                               std::regex("[0-9]+:[0-9]+: execution error: .+ \\(-[0-9]+\\)\n")))
      << noWindow.err;
  const ScriptOutcome failed = commands.executeAppleScript(std::string(kSafari.readURL));
  EXPECT_EQ(failed.kind, ScriptOutcome::Kind::RuntimeError);
  EXPECT_EQ(failed.errorInfo, "Safari got an error: Can’t get window 1. Invalid index. (-1719)");

  // A result goes to standard output with a line feed; the runner drops the line feed.
  mac.macsim("tabs Safari https://example.org/");
  EXPECT_EQ(osascript(std::string(kSafari.readURL)).out, "https://example.org/\n");
  const ScriptOutcome read = commands.executeAppleScript(std::string(kSafari.readURL));
  EXPECT_EQ(read.kind, ScriptOutcome::Kind::Ok);
  EXPECT_EQ(read.value, "https://example.org/");
}

TEST(Osascript, ClosingActiveTabsWalksThroughTheFrontWindowUntilItCloses) {
  SimulatedMac mac;
  mac.macsim("install 'Google Chrome' com.google.Chrome");
  mac.macsim("start 'Google Chrome'");
  mac.macsim(
      "tabs 'Google Chrome' https://a.example/ https://b.example/ https://c.example/ "
      "--active 1");
  const std::string read(kChrome.readURL), close(kChrome.closeTab);

  EXPECT_EQ(osascript(read).out, "https://b.example/\n");
  const auto closed = osascript(close);
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(osascript(read).out, "https://c.example/\n");  // the tab to the right
  ASSERT_EQ(osascript(close).status, 0);
  EXPECT_EQ(osascript(read).out, "https://a.example/\n");  // the last tab went: its left one
  ASSERT_EQ(osascript(close).status, 0);

  // The last tab closed its window: both scripts now fail at run time.
  EXPECT_THAT(osascript(read).err, HasSubstr("execution error: Google Chrome got an error: "
                                             "Can’t get window 1. Invalid index. (-1719)"));
  EXPECT_THAT(osascript(close).err, HasSubstr("execution error:"));

  // A window without any tab: the read fails as well.
  mac.macsim("tabs 'Google Chrome'");
  EXPECT_THAT(osascript(read).err, HasSubstr("Can’t get active tab of window 1"));
}

TEST(Osascript, RunningCheckNeverStartsAnAppButOtherBrowserScriptsDo) {
  SimulatedMac mac;
  const std::string check = scripts::isRunning("Microsoft Edge");

  // Not installed: the running check answers, the browser's own scripts do not compile.
  EXPECT_EQ(osascript(check).out, "Not running\n");
  EXPECT_THAT(osascript(std::string(kEdge.readURL)).err, HasSubstr("syntax error"));

  mac.macsim("install 'Microsoft Edge' com.microsoft.edgemac");
  EXPECT_EQ(osascript(check).out, "Not running\n");
  EXPECT_EQ(osascript(check).out, "Not running\n");
  EXPECT_EQ(testing::runCommand("pgrep -f '[M]icrosoft Edge.app'").status, 1);

  // Telling it something starts it, as a real process that pgrep and killall find.
  mac.macsim("tabs 'Microsoft Edge' https://edge.example/");
  EXPECT_EQ(osascript(std::string(kEdge.readURL)).out, "https://edge.example/\n");
  EXPECT_EQ(osascript(check).out, "Running\n");
  EXPECT_EQ(testing::runCommand("pgrep -f '[M]icrosoft Edge.app'").status, 0);
  EXPECT_EQ(testing::runCommand("killall -9 'Microsoft Edge'").status, 0);
  EXPECT_TRUE(testing::eventually([&] { return osascript(check).out == "Not running\n"; }));
}

TEST(Osascript, FrontmostApplicationFollowsTheDeathOfItsProcess) {
  SimulatedMac mac;
  tg::testing::FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  CommandLineDesktop desktop(commands);
  mac.macsim("install Minecraft com.mojang.minecraft");
  mac.macsim("install Notes com.apple.Notes");
  const int notes = std::stoi(mac.macsim("launch Notes"));
  const int minecraft = std::stoi(mac.macsim("launch Minecraft"));
  mac.macsim("title Minecraft 'Minecraft 1.20.4'");

  const auto raw = osascript(std::string(scripts::kFrontmostApplication));
  EXPECT_EQ(raw.out, std::to_string(minecraft) + "\nMinecraft\n" +
                         mac.path("/Applications/Minecraft.app").string() +
                         "/\ncom.mojang.minecraft\n");
  auto front = desktop.frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, minecraft);
  EXPECT_EQ(front->localizedName, "Minecraft");
  EXPECT_EQ(front->bundlePath, mac.path("/Applications/Minecraft.app").string());
  EXPECT_EQ(front->bundleIdentifier, "com.mojang.minecraft");
  EXPECT_EQ(osascript(std::string(scripts::kFrontWindowTitle)).out, "Minecraft 1.20.4\n");

  // Killed the way the game guard kills it: the application before it comes to the front.
  ASSERT_EQ(testing::runCommand("sudo kill -9 " + std::to_string(minecraft)).status, 0);
  ASSERT_TRUE(testing::eventually([&] {
    front = desktop.frontmostApplication();
    return front && front->pid == notes;
  }));
  // Notes has no window.
  EXPECT_THAT(osascript(std::string(scripts::kFrontWindowTitle)).err,
              HasSubstr("Can’t get window 1 of process \"Notes\". Invalid index. (-1719)"));

  ::kill(notes, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return !desktop.frontmostApplication(); }));
  EXPECT_THAT(osascript(std::string(scripts::kFrontWindowTitle)).err,
              HasSubstr("execution error: System Events got an error: Can’t get process 1"));
}

TEST(Osascript, AnswersTheSessionScriptsAndLogsEachCall) {
  SimulatedMac mac;
  tg::testing::FakeConsole commandConsole;
  ProcessCommands commands(commandConsole);
  CommandLineDesktop desktop(commands);
  mac.macsim("install 'Lunar \"Client\"' com.moonsworth.client");

  EXPECT_FALSE(desktop.isAccessibilityTrusted());
  mac.macsim("trusted yes");
  EXPECT_TRUE(desktop.isAccessibilityTrusted());

  // id of app with a string literal, quotes and all.
  const auto id =
      testing::runCommand("osascript -e " + testing::quoted(scripts::idOfApp("Lunar \"Client\"")));
  EXPECT_EQ(id.out, "com.moonsworth.client\n");
  EXPECT_THAT(osascript(scripts::idOfApp("Nothing Here")).err,
              HasSubstr("execution error: Can’t get application \"Nothing Here\". (-1728)"));
  EXPECT_THAT(osascript("id of app \"a\"b\"").err, HasSubstr("syntax error"));

  // The permission dialog, run exactly as the watchdog runs it.
  const auto dialog = testing::runCommand(std::string(scripts::kPermissionDialogCommand));
  EXPECT_EQ(dialog.status, 0);
  EXPECT_EQ(dialog.out, "button returned:Open Settings\n");
  EXPECT_EQ(mac.countEvents("osascript", {"-e", std::string(scripts::kPermissionDialog)}), 1u);

  desktop.showModalAlert("The file “forDialog.txt” couldn’t be saved.");
  EXPECT_EQ(
      mac.countEvents("osascript",
                      {"-e", scripts::displayAlert("The file “forDialog.txt” couldn’t be saved.")}),
      1u);
  EXPECT_EQ(osascript(std::string(scripts::kRevealAccessibilityPane)).status, 0);

  // "The Mac was put to sleep twelve times."
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(testing::runCommand(std::string(scripts::kSleepCommand)).status, 0);
  }
  EXPECT_EQ(mac.countEvents("osascript", {"-e", std::string(scripts::kSystemEventsSleep)}), 12u);
  // Asleep, the display dark, until the child touches the Mac.
  EXPECT_EQ(mac.state()["asleep"], true);
  EXPECT_EQ(mac.state()["displayAsleep"], true);
  mac.macsim("input");
  EXPECT_EQ(mac.state()["asleep"], false);
  EXPECT_EQ(mac.state()["displayAsleep"], false);
}

}  // namespace
}  // namespace tg::sim
