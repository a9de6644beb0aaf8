#include "sim/osascript.h"

#include "common/platform/scripts.h"
#include "sim/desktop.h"

namespace tg::sim {

namespace {

// System Events' answer when no application is in front.
constexpr const char* kNoFrontProcess =
    "System Events got an error: Can’t get process 1 whose frontmost = true. Invalid index.";

// osascript reports errors as "start:end: kind: message (number)" on standard error.
ToolResult syntaxError(const std::string& source, const std::string& message, int number) {
  return {1, "",
          "0:" + std::to_string(source.size()) + ": syntax error: " + message + " (" +
              std::to_string(number) + ")\n"};
}

ToolResult executionError(const std::string& source, const std::string& message, int number) {
  return {1, "",
          "0:" + std::to_string(source.size()) + ": execution error: " + message + " (" +
              std::to_string(number) + ")\n"};
}

ToolResult value(const std::string& text) {
  return {0, text + "\n", ""};
}
ToolResult nothing() {
  return {0, "", ""};
}

bool isInstalled(const SimContext& sim, const nlohmann::json& state, const std::string& name) {
  return std::filesystem::is_directory(bundlePathOf(sim, state, name));
}

// The browser scripts: read or close the active tab of the front window.
ToolResult browserScript(const SimContext& sim, const scripts::Browser& browser, bool close,
                         const std::string& source) {
  const std::string name(browser.appName);
  if (!isInstalled(sim, readState(sim), name)) {
    // Without the application its scripting terms are unknown words to the compiler.
    return syntaxError(source, "Expected end of line but found identifier.", -2741);
  }
  // Telling an application that does not run starts it, in the background.
  if (runningPids(sim, name).empty()) {
    if (const auto launched = launchApp(sim, name, false); !launched) {
      return executionError(source, launched.error(), -600);
    }
  }
  const bool safari = name == "Safari";
  ToolResult result;
  std::string failure;
  const tg::Status stored = updateState(sim, [&](nlohmann::json& state) {
    auto& app = state["apps"][name];
    if (!app.value("window", false)) {
      failure = name + " got an error: Can’t get window 1. Invalid index.";
      return;
    }
    auto& tabs = app["tabs"];
    if (!tabs.is_array() || tabs.empty()) {
      failure = name + " got an error: Can’t get " + (safari ? "current" : "active") +
                " tab of window 1. Invalid index.";
      return;
    }
    long active = app.value("active", 0L);
    if (active < 0 || active >= static_cast<long>(tabs.size())) active = 0;
    if (!close) {
      result = value(tabs[static_cast<std::size_t>(active)].get<std::string>());
      return;
    }
    tabs.erase(tabs.begin() + active);
    // The tab to the right becomes active; closing the last tab closes the window.
    if (tabs.empty()) {
      app["window"] = false;
      app["active"] = 0;
    } else {
      app["active"] = std::min<long>(active, static_cast<long>(tabs.size()) - 1);
    }
    result = nothing();
  });
  if (!stored) return executionError(source, "The simulated Mac cannot be read.", -1);
  if (!failure.empty()) return executionError(source, failure, -1719);
  return result;
}

// Every tab of every window of a browser that runs: the front window (the state's "tabs") and
// the windows behind it ("otherWindows"), each line "ID<tab>ADDRESS".
ToolResult allTabsScript(const SimContext& sim, const std::string& name,
                         const std::string& source) {
  const nlohmann::json state = readState(sim);
  if (!isInstalled(sim, state, name)) {
    return syntaxError(source, "Expected end of line but found identifier.", -2741);
  }
  if (runningPids(sim, name).empty()) {
    if (const auto launched = launchApp(sim, name, false); !launched) {
      return executionError(source, launched.error(), -600);
    }
  }
  const auto app =
      state.value("apps", nlohmann::json::object()).value(name, nlohmann::json::object());
  std::string out;
  const auto list = [&](long id, const nlohmann::json& tabs) {
    if (!tabs.is_array()) return;
    for (const auto& tab : tabs) out += std::to_string(id) + "\t" + tab.get<std::string>() + "\n";
  };
  if (app.value("window", false))
    list(app.value("windowId", 1L), app.value("tabs", nlohmann::json::array()));
  for (const auto& window : app.value("otherWindows", nlohmann::json::array())) {
    list(window.value("id", 0L), window.value("tabs", nlohmann::json::array()));
  }
  return value(out);
}

// "tell application NAME to close (every tab of window id N whose URL is "ADDRESS")": the tabs
// of that window showing the address close; a window left without tabs closes.
std::optional<ToolResult> closeTabsScript(const SimContext& sim, const std::string& source) {
  const std::string head = "tell application \"";
  if (source.rfind(head, 0) != 0) return std::nullopt;
  const auto nameEnd = source.find('"', head.size());
  if (nameEnd == std::string::npos) return std::nullopt;
  const std::string name = source.substr(head.size(), nameEnd - head.size());
  const std::string middle = "\" to close (every tab of window id ";
  if (source.compare(nameEnd, middle.size(), middle) != 0) return std::nullopt;
  const auto idStart = nameEnd + middle.size();
  const auto idEnd = source.find(' ', idStart);
  if (idEnd == std::string::npos) return std::nullopt;
  const std::string idText = source.substr(idStart, idEnd - idStart);
  const std::string whose = " whose URL is ";
  if (idText.empty() || idText.find_first_not_of("0123456789") != std::string::npos ||
      source.compare(idEnd, whose.size(), whose) != 0 || source.back() != ')')
    return std::nullopt;
  const auto address = parseStringLiteral(
      source.substr(idEnd + whose.size(), source.size() - idEnd - whose.size() - 1));
  if (!address || !isBrowser(name)) return std::nullopt;
  if (source != scripts::closeTabsShowing(name, std::stol(idText), *address)) return std::nullopt;
  const long id = std::stol(idText);
  bool found = false;
  const tg::Status stored = updateState(sim, [&](nlohmann::json& state) {
    auto& app = state["apps"][name];
    const auto without = [&](nlohmann::json& tabs) {
      nlohmann::json kept = nlohmann::json::array();
      for (const auto& tab : tabs) {
        if (tab != *address) kept.push_back(tab);
      }
      tabs = kept;
    };
    if (app.value("window", false) && app.value("windowId", 1L) == id) {
      found = true;
      without(app["tabs"]);
      if (app["tabs"].empty()) {
        app["window"] = false;
        app["active"] = 0;
      } else if (app.value("active", 0L) >= static_cast<long>(app["tabs"].size())) {
        app["active"] = app["tabs"].size() - 1;
      }
      return;
    }
    if (!app.contains("otherWindows")) return;
    auto& windows = app["otherWindows"];
    for (auto it = windows.begin(); it != windows.end(); ++it) {
      if ((*it).value("id", 0L) != id) continue;
      found = true;
      without((*it)["tabs"]);
      if ((*it)["tabs"].empty()) windows.erase(it);
      return;
    }
  });
  if (!stored) return executionError(source, "The simulated Mac cannot be read.", -1);
  if (!found) {
    return executionError(source, name + " got an error: Can’t get window id " + idText + ".",
                          -1728);
  }
  return nothing();
}

// The argument of a script that the programs make from one text, when the source is that
// script: `sample` is the script made from "\x01", whose text before and after the argument must
// match exactly; the argument stands in double quotes and is read as one string literal.
std::optional<std::string> argumentOf(const std::string& source, const std::string& sample) {
  const auto hole = sample.find('\x01');
  const std::string head = sample.substr(0, hole);
  const std::string tail = sample.substr(hole + 1);
  if (source.size() < head.size() + tail.size() || source.compare(0, head.size(), head) != 0 ||
      source.compare(source.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  // The quotes around the argument end the head and begin the tail.
  return parseStringLiteral(
      source.substr(head.size() - 1, source.size() - head.size() - tail.size() + 2));
}

}  // namespace

std::optional<std::string> parseStringLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::nullopt;  // the literal ended before the end of the text
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // an escape of the closing quote
    const char next = text[++i];
    switch (next) {
      case '"':
      case '\\':
        out += next;
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

ToolResult runAppleScript(const SimContext& sim, const std::string& source) {
  for (const auto& browser : scripts::kBrowsers) {
    if (source == browser.readURL) return browserScript(sim, browser, false, source);
    if (source == browser.closeTab) return browserScript(sim, browser, true, source);
  }
  for (const auto& browser : scripts::kBrowsers) {
    if (source == scripts::allTabs(browser.appName))
      return allTabsScript(sim, std::string(browser.appName), source);
  }
  if (auto closed = closeTabsScript(sim, source)) return *closed;
  if (const auto name = argumentOf(source, scripts::isRunning("\x01"))) {
    return value(runningPids(sim, *name).empty() ? "Not running" : "Running");
  }
  if (source == scripts::kFrontWindowTitle) {
    const nlohmann::json state = readState(sim);
    const auto front = frontmostApp(sim, state);
    if (!front) {
      return executionError(source, kNoFrontProcess, -1719);
    }
    const auto app =
        state.value("apps", nlohmann::json::object()).value(front->name, nlohmann::json::object());
    if (!app.contains("title") || !app["title"].is_string()) {
      return executionError(source,
                            "System Events got an error: Can’t get window 1 of process \"" +
                                front->name + "\". Invalid index.",
                            -1719);
    }
    return value(app["title"].get<std::string>());
  }
  if (source == scripts::kFrontmostApplication) {
    const auto front = frontmostApp(sim, readState(sim));
    if (!front) {
      return executionError(source, kNoFrontProcess, -1719);
    }
    // POSIX path of a bundle ends with a slash; the bundle identifier is the one its
    // Info.plist gives, so a copied bundle carries its original's.
    return value(std::to_string(front->pid) + "\n" + front->name + "\n" + front->bundlePath +
                 "/\n" + infoPlistString(front->bundlePath, "CFBundleIdentifier"));
  }
  if (source == scripts::kAccessibilityTrusted) {
    return value(readState(sim).value("trusted", false) ? "true" : "false");
  }
  if (source == scripts::kSystemEventsSleep) {
    // The Mac sleeps, its display with it, until the next input wakes it.
    if (!updateState(sim, [](nlohmann::json& s) {
          s["asleep"] = true;
          s["displayAsleep"] = true;
        }))
      return executionError(source, "The simulated Mac cannot be read.", -1);
    return nothing();
  }
  if (source == scripts::kRevealAccessibilityPane) return nothing();
  if (source == scripts::kPermissionDialog) return value("button returned:Open Settings");
  if (const auto name = argumentOf(source, scripts::idOfApp("\x01"))) {
    const nlohmann::json state = readState(sim);
    const auto apps = state.value("apps", nlohmann::json::object());
    if (!apps.contains(*name) || !isInstalled(sim, state, *name)) {
      return executionError(source, "Can’t get application \"" + *name + "\".", -1728);
    }
    return value(apps[*name].value("bundleId", ""));
  }
  if (argumentOf(source, scripts::displayAlert("\x01"))) return value("button returned:OK");
  return syntaxError(source, "Expected end of line but found identifier.", -2741);
}

}  // namespace tg::sim
