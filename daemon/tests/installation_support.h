// A complete installation in a sandbox root: every component installed and its backup copy.
#pragma once

#include <string>
#include <string_view>

#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"
#include "daemon/firefox_policy.h"
#include "daemon/self_repair.h"

namespace tg::daemon::testing {

// The file that stands for a component at one place; a bundle holds its executable inside.
inline std::string componentFile(const tg::daemon::Component& c, std::string_view where) {
  std::string file(where);
  if (c.bundle) {
    std::string name(c.name);
    file += "/Contents/MacOS/" + name.substr(0, name.size() - 4);
  }
  return file;
}

// Writes the component at its installed path and as its backup copy, each with the text.
inline void installComponent(const tg::testing::SandboxRoot& sandbox,
                             const tg::daemon::Component& c, const std::string& text) {
  const unsigned mode = c.name.ends_with(".txt") || c.name.ends_with(".plist") ? 0644 : 0755;
  sandbox.write(componentFile(c, c.installed), text, mode);
  sandbox.write(componentFile(c, c.backup), text, mode);
}

inline void installComponents(const tg::testing::SandboxRoot& sandbox) {
  for (const tg::daemon::Component& c : tg::daemon::kComponents) {
    installComponent(sandbox, c, std::string(c.name) + " 1.0\n");
  }
  // Firefox's policy, as the installer writes it.
  std::filesystem::create_directories(sandbox.path(tg::paths::kPreferencesFolder));
  tg::testing::FakeConsole console;
  if (!tg::daemon::writeFirefoxPolicy(console, sandbox.path(tg::paths::kFirefoxPolicy))) {
    throw std::runtime_error("cannot write Firefox's policy");
  }
}

}  // namespace tg::daemon::testing
