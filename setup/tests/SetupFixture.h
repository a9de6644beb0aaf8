// The setup application over the real screens: tgservice and a scripted server over HTTPS on
// 127.0.0.1, the common fakes for the rest of the seam, and alerts answered through the fake
// message box.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/platform/http.h"
#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"
#include "common/testing/scripted_https_server.h"
#include "common/testing/tls_certificate.h"
#include "service/https_server.h"
#include "service/service.h"
#include "service/service_clock.h"
#include "service/sqlite_db.h"
#include "setup/Localization.h"
#include "setup/Storyboard.h"
#include "setup/testing/FakeMessageBox.h"

namespace tg::setup {

inline constexpr const char* kMacUUID = "4C4C4544-0042-3010-8052-B2C04F4E3732";

struct Parent {
  std::int64_t userId = 0;
  std::string token;
};

class SetupFixture : public ::testing::Test {
 protected:
  SetupFixture();
  ~SetupFixture() override;

  // Builds the window in the language and shows the welcome screen; an earlier start's window
  // is closed first.
  void start(Localization::Language language = Localization::Language::English);
  // Starts in the language the application chooses at its start: the one kept under
  // "AppleLanguages", else the first of `systemLanguages` it has.
  void startAsTheApplicationDoes();
  // Shows the scene with the values handed over (start() first).
  Screen& present(Storyboard::Scene scene, const Handover& handover = {});
  // Scenes created from now on talk to the scripted server instead of tgservice.
  void useScriptedService() { settings.serviceBaseURL = scripted->baseURL(); }

  template <typename S>
  S& current() {
    S* s = qobject_cast<S*>(storyboard->current());
    if (s == nullptr) throw std::runtime_error("another scene is shown");
    return *s;
  }
  Storyboard::Scene scene() const { return storyboard->currentScene(); }
  template <typename W = QWidget>
  W* find(const char* objectName) {
    W* w = storyboard->current()->findChild<W*>(objectName);
    if (w == nullptr) throw std::runtime_error(std::string("no widget ") + objectName);
    return w;
  }
  void type(const char* field, const QString& text) {
    QTest::keyClicks(find<QLineEdit>(field), text);
  }
  void click(const char* button) { QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton); }
  QString text(const char* name);
  QString tr(const char* id) const { return qtTrId(id); }

  // tgservice helpers, in-process.
  Parent registerParent(const std::string& email, const std::string& password,
                        const std::string& firstName = "Anna");
  void addDevice(const Parent& parent, const std::string& uuid, const std::string& child = "Ben");
  bool serviceKnowsDevice(const std::string& uuid);
  // Approves every open social login of the parent's account.
  void approveSocialLogins(const Parent& parent);
  // Every line printed, joined with line feeds.
  std::string output() const;
  // How many printed lines contain the fragment.
  int printedCount(const std::string& fragment) const;

  tg::testing::ThrowawayCertificate certificate;
  std::filesystem::path folder;
  tg::service::ManualClock serviceClock{1765800000};
  tg::service::ServiceOptions options;
  std::unique_ptr<tg::service::SqliteDatabase> db;
  std::unique_ptr<tg::service::Service> service;
  std::unique_ptr<tg::service::HttpsServer> server;
  std::thread serverThread;
  std::unique_ptr<tg::testing::ScriptedHttpsServer> scripted;

  tg::testing::SandboxRoot sandbox;
  tg::testing::FakeConsole console;
  tg::testing::FakeCommands commands;
  std::unique_ptr<tg::CurlHttp> http;
  tg::testing::FakeClock clock;
  tg::testing::FakeDefaults defaults;
  tg::testing::FakeDesktop desktop;
  tg::Settings settings;
  std::unique_ptr<tg::System> system;
  FakeMessageBox messageBox;
  std::unique_ptr<Localization> localization;
  std::vector<int> exits;
  QStringList systemLanguages{"en-US", "de-DE"};
  std::unique_ptr<AppContext> context;
  std::unique_ptr<Storyboard> storyboard;
};

}  // namespace tg::setup
