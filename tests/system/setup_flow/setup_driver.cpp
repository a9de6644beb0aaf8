// The setup application with a parent at the keyboard: the application's own screens, built
// over the real seam exactly as Tallyguard.app builds them, and a script that does what the
// parent does: on the welcome screen "Create account", the registration form, the device
// setup, "Finish", then "Continue" on the permissions screen, which quits the application. It
// runs headless (QT_QPA_PLATFORM=offscreen) as the program of Tallyguard.app in a simulated Mac.
// An alert, a screen that is not the expected one or a missing widget ends it with status 1.
#include <QApplication>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform/production_system.h"
#include "common/time_zone.h"
#include "setup/AppContext.h"
#include "setup/Localization.h"
#include "setup/MessageBox.h"
#include "setup/Screen.h"
#include "setup/Storyboard.h"
#include "tests/system/setup_flow/setup_flow.h"

using namespace tg::setup;

namespace {

namespace flow = tg::system_test::setup_flow;
using Scene = Storyboard::Scene;

[[noreturn]] void fail(const std::string& why) {
  std::printf("setup flow: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// No alert belongs to the parent's road through the screens: the first one ends the run.
class FailingMessageBox final : public MessageBox {
 public:
  void present(QWidget*, const Alert& alert, Completion) override {
    fail("alert: " + alert.message.toStdString());
  }
};

class Parent {
 public:
  explicit Parent(Storyboard& storyboard) : storyboard_(storyboard) {}

  void expect(Scene scene) {
    if (storyboard_.currentScene() != scene)
      fail(std::string("on the screen ") + Storyboard::sceneName(storyboard_.currentScene()) +
           " instead of " + Storyboard::sceneName(scene));
  }
  void type(const char* field, const char* text) { widget<QLineEdit>(field)->setText(text); }
  void click(const char* button) { widget<QPushButton>(button)->click(); }

 private:
  template <typename W>
  W* widget(const char* name) {
    W* w = storyboard_.current()->findChild<W*>(name);
    if (w == nullptr) fail(std::string("no widget ") + name);
    return w;
  }
  Storyboard& storyboard_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  tg::ProductionSystem os(tg::Settings::fromEnvironment(), [](const tg::Layout& layout) {
    return layout.defaultsFile("com.quorvel.Tallyguard");
  });
  const Localization localization(Localization::Language::English);
  FailingMessageBox messageBox;
  AppContext context{os.system, messageBox, localization,
                     [](int status) {
                       if (status == 0) std::printf("%s\n", flow::kDone);
                       std::fflush(stdout);
                       std::_Exit(status);
                     },
                     QLocale::system().uiLanguages()};
  Storyboard storyboard(context);
  storyboard.start();

  Parent parent(storyboard);
  QTimer::singleShot(0, [&] {
    parent.expect(Scene::ViewController);
    parent.click("buttonCreateAccount");
    parent.expect(Scene::Register);
    parent.type("RegFirstName", flow::kFirstName);
    parent.type("RegLastName", flow::kLastName);
    parent.type("RegEmail", flow::kEmail);
    parent.type("RegPassword", flow::kPassword);
    parent.type("RegConfirmPassword", flow::kPassword);
    parent.click("buttonCreateAccount");
    parent.expect(Scene::Setup);
    parent.type("NamePC", flow::kDeviceName);
    parent.type("NameChild", flow::kChildName);
    parent.click("buttonContinue");
    parent.expect(Scene::Complete);
    parent.click("buttonFinish");
    parent.expect(Scene::Permissions);
    parent.click("buttonContinue");
    fail("still running after the last screen");
  });
  return QApplication::exec();
}
