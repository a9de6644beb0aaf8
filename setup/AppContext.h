// What every screen of the setup application reaches the outside world through, built once by
// main (tests build it over fakes).
#pragma once

#include <QStringList>
#include <functional>
#include <string>

#include "common/system.h"

namespace tg::setup {

class MessageBox;
class Localization;

struct AppContext {
  tg::System& system;
  MessageBox& messageBox;
  const Localization& localization;
  // Ends the process with the status (every screen's exit button; tests record it instead).
  std::function<void(int)> exitProcess;
  // The system-wide preferred languages, read when the application has chosen none itself.
  QStringList systemLanguages;
};

}  // namespace tg::setup
