// Tallyguard.app: builds the seam and the application's window, and shows the welcome screen.
#include <unistd.h>
#include <QApplication>
#include <QLocale>
#include <cstdio>
#include <cstdlib>

#include "common/platform/production_system.h"
#include "common/time_zone.h"
#include "setup/AppDelegate.h"
#include "setup/ApplicationIcon.h"
#include "setup/Localization.h"
#include "setup/MessageBox.h"
#include "setup/ScreenWidgets.h"
#include "setup/Storyboard.h"
#include "setup/ViewController.h"

using namespace tg::setup;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  // Closing the window leaves the application running, as a Mac application does; a declined
  // confirmation closes the window and shows the welcome screen again.
  QApplication::setQuitOnLastWindowClosed(false);
  // The windows' icon, and the alerts' that show the application's icon.
  QApplication::setWindowIcon(applicationIcon());
  useSystemFontSize(application);
  tg::ProductionSystem os(tg::Settings::fromEnvironment(), [](const tg::Layout& layout) {
    return tg::setupDefaultsFile(layout, ::getuid());
  });

  // The language chosen last time applies from this start on.
  const Localization localization(languageAtStart(os.defaults, QLocale::system().uiLanguages()));
  QtMessageBox messageBox;
  AppContext context{os.system, messageBox, localization,
                     [](int status) {
                       std::fflush(stdout);
                       std::_Exit(status);
                     },
                     QLocale::system().uiLanguages()};

  AppDelegate delegate;
  Storyboard storyboard(context);
  storyboard.start();
  delegate.applicationDidFinishLaunching();
  const int status = QApplication::exec();
  delegate.applicationWillTerminate();
  return status;
}
