// The application's one window and its scenes: which segue leads where, and the hand-over of
// values from the source scene to the new one.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <vector>

#include "setup/Screen.h"

class QWidget;

namespace tg::setup {

class Storyboard : public QObject {
  Q_OBJECT

 public:
  enum class Scene {
    ViewController,
    EmailLogin,
    SocialLoginWindow,
    Register,
    Setup,
    Complete,
    Permissions,
    SettingsRedo,
    Language
  };
  struct Segue {
    const char* identifier;
    Scene from;
    Scene to;
  };

  // Every segue. Besides those the screens perform in code, "ShowEmailLogin", "ShowLanguage" and
  // "LanguageBack" are the connections the welcome screen's buttons and the Language screen's
  // back button make, and "Reload" starts over at the welcome screen.
  static const std::vector<Segue>& segues();
  [[nodiscard]] static const char* sceneName(Scene scene);

  explicit Storyboard(AppContext& context);
  ~Storyboard() override;

  QWidget& window() { return *window_; }
  // The scene shown in the window now.
  Screen* current() const { return current_; }
  Scene currentScene() const { return currentScene_; }

  // Shows the window with the initial scene, the welcome screen.
  void start();
  // Performs the segue from the source scene: creates the destination, copies the values the
  // source hands over, loads it and shows it in the window. An identifier the source's scene
  // has no segue for is printed and ignored.
  void perform(const QString& identifier, Screen& source);
  // Shows the scene with the given values handed over (the initial scene, and screenshots).
  Screen& present(Scene scene, const Handover& handover = {});

 signals:
  void scenePresented(Screen* screen);

 private:
  [[nodiscard]] Screen* create(Scene scene);

  AppContext& context_;
  std::unique_ptr<QWidget> window_;
  QPointer<Screen> current_;
  Scene currentScene_ = Scene::ViewController;
};

}  // namespace tg::setup
