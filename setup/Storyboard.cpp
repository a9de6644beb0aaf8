#include "setup/Storyboard.h"

#include <QVBoxLayout>
#include <QWidget>

#include "setup/Complete.h"
#include "setup/EmailLogin.h"
#include "setup/Language.h"
#include "setup/Permissions.h"
#include "setup/Register.h"
#include "setup/SettingsRedo.h"
#include "setup/Setup.h"
#include "setup/SocialLoginWindow.h"
#include "setup/ViewController.h"

namespace tg::setup {

using Scene = Storyboard::Scene;

const std::vector<Storyboard::Segue>& Storyboard::segues() {
  static const std::vector<Segue> table = {
      {"GoogleLogin", Scene::ViewController, Scene::SocialLoginWindow},
      {"FacebookLogin", Scene::ViewController, Scene::SocialLoginWindow},
      {"AppleLogin", Scene::ViewController, Scene::SocialLoginWindow},
      {"SocialToReg", Scene::ViewController, Scene::Register},
      {"ShowEmailLogin", Scene::ViewController, Scene::EmailLogin},
      {"ShowLanguage", Scene::ViewController, Scene::Language},
      {"LanguageBack", Scene::Language, Scene::ViewController},
      {"EmailRegister", Scene::EmailLogin, Scene::Register},
      {"Setup", Scene::EmailLogin, Scene::Setup},
      {"Settings", Scene::EmailLogin, Scene::SettingsRedo},
      {"RegisterToSetup", Scene::Register, Scene::Setup},
      {"SocialLoginToSetup", Scene::SocialLoginWindow, Scene::Setup},
      {"SocialLoginToSettings", Scene::SocialLoginWindow, Scene::SettingsRedo},
      {"SetupComplete", Scene::Setup, Scene::Complete},
      {"FinishToPermission", Scene::Complete, Scene::Permissions},
      {"SettingsComplete", Scene::SettingsRedo, Scene::Complete},
      {"Reload", Scene::SettingsRedo, Scene::ViewController},
  };
  return table;
}

const char* Storyboard::sceneName(Scene scene) {
  switch (scene) {
    case Scene::ViewController:
      return "ViewController";
    case Scene::EmailLogin:
      return "EmailLogin";
    case Scene::SocialLoginWindow:
      return "SocialLoginWindow";
    case Scene::Register:
      return "Register";
    case Scene::Setup:
      return "Setup";
    case Scene::Complete:
      return "Complete";
    case Scene::Permissions:
      return "Permissions";
    case Scene::SettingsRedo:
      return "SettingsRedo";
    case Scene::Language:
      return "Language";
  }
  return "";
}

Storyboard::Storyboard(AppContext& context) : context_(context), window_(new QWidget) {
  window_->setObjectName("window");
  window_->setWindowTitle("Tallyguard");
  window_->setFixedSize(560, 660);
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
}

Storyboard::~Storyboard() = default;

Screen* Storyboard::create(Scene scene) {
  switch (scene) {
    case Scene::ViewController:
      return new ViewController(context_, *this);
    case Scene::EmailLogin:
      return new EmailLogin(context_, *this);
    case Scene::SocialLoginWindow:
      return new SocialLoginWindow(context_, *this);
    case Scene::Register:
      return new Register(context_, *this);
    case Scene::Setup:
      return new Setup(context_, *this);
    case Scene::Complete:
      return new Complete(context_, *this);
    case Scene::Permissions:
      return new Permissions(context_, *this);
    case Scene::SettingsRedo:
      return new SettingsRedo(context_, *this);
    case Scene::Language:
      return new Language(context_, *this);
  }
  return nullptr;
}

void Storyboard::start() {
  present(Scene::ViewController);
  window_->show();
}

Screen& Storyboard::present(Scene scene, const Handover& handover) {
  Screen* next = create(scene);
  next->setObjectName(sceneName(scene));
  next->receive(handover);
  next->viewDidLoad();
  if (current_) {
    window_->layout()->removeWidget(current_);
    current_->hide();
    // The source scene may still be running the code that performed the segue.
    current_->deleteLater();
  }
  window_->layout()->addWidget(next);
  current_ = next;
  currentScene_ = scene;
  emit scenePresented(next);
  return *next;
}

void Storyboard::perform(const QString& identifier, Screen& source) {
  for (const Segue& segue : segues()) {
    if (identifier != QLatin1String(segue.identifier) || &source != current_ ||
        segue.from != currentScene_) {
      continue;
    }
    present(segue.to, source.prepareForSegue(identifier));
    window_->show();
    return;
  }
  context_.system.console.print("No segue " + identifier.toStdString() + " from " +
                                sceneName(currentScene_));
}

}  // namespace tg::setup
