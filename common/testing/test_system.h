// Every fake of the seam bundled into one System over a temporary sandbox root.
#pragma once

#include "common/system.h"
#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"

namespace tg::testing {

struct TestSystem {
  SandboxRoot sandbox;
  FakeConsole console;
  FakeCommands commands;
  FakeHttp http;
  FakeClock clock;
  FakeDefaults defaults;
  FakeDesktop desktop;
  Settings settings = testSettings(sandbox);
  System system{console, commands, http, clock, defaults, desktop, settings, sandbox.layout()};

  // The compiled-in settings with the sandbox as root and a test service URL.
  static Settings testSettings(const SandboxRoot& sandbox) {
    Settings s = Settings::compiledDefaults();
    s.root = sandbox.root().string();
    s.serviceBaseURL = "https://service.test";
    s.appStoreURL = "https://appstore.test";
    return s;
  }
};

}  // namespace tg::testing
