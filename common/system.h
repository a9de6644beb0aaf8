// Everything a program reaches the outside world through, built once by its main.
#pragma once

#include "common/layout.h"
#include "common/platform/clock.h"
#include "common/platform/commands.h"
#include "common/platform/console.h"
#include "common/platform/defaults.h"
#include "common/platform/desktop.h"
#include "common/platform/http.h"
#include "common/settings.h"

namespace tg {

struct System {
  Console& console;
  Commands& commands;
  Http& http;
  Clock& clock;
  Defaults& defaults;
  Desktop& desktop;
  const Settings& settings;
  const Layout& layout;
};

}  // namespace tg
