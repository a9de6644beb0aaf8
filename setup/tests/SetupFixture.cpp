#include "setup/tests/SetupFixture.h"

#include <QLabel>
#include <random>

#include "common/endpoints.h"
#include "common/service_client.h"
#include "service/secrets.h"
#include "setup/ViewController.h"

namespace tg::setup {

SetupFixture::SetupFixture() {
  EXPECT_TRUE(certificate.ok());
  EXPECT_TRUE(tg::service::initSecrets());
  std::random_device random;
  folder = std::filesystem::temp_directory_path() /
           ("tallyguard-setup-test-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(folder);
  options.maxDevices = 2;
  // The Mac's time zone, unless a test sets another.
  clock.setLocalTimeZone("Europe/Berlin");
  db = std::make_unique<tg::service::SqliteDatabase>((folder / "service.db").string());
  service = std::make_unique<tg::service::Service>(*db, serviceClock, options);
  server = std::make_unique<tg::service::HttpsServer>(
      *service, certificate.certFile(), certificate.keyFile(), [](const std::string&) {});
  EXPECT_TRUE(server->valid());
  const int port = server->bind("127.0.0.1", 0);
  EXPECT_GT(port, 0);
  serverThread = std::thread([this] { server->listen(); });
  server->waitUntilRunning();
  scripted = std::make_unique<tg::testing::ScriptedHttpsServer>(certificate.certFile(),
                                                                certificate.keyFile());
  EXPECT_TRUE(scripted->ok());

  http = std::make_unique<tg::CurlHttp>(certificate.certFile());
  settings = tg::Settings::compiledDefaults();
  settings.root = sandbox.root().string();
  settings.serviceBaseURL = "https://127.0.0.1:" + std::to_string(port);
  commands.answer(std::string(tg::kDeviceUUIDCommand), std::string(kMacUUID) + "\n");
  system = std::make_unique<tg::System>(
      tg::System{console, commands, *http, clock, defaults, desktop, settings, sandbox.layout()});
}

SetupFixture::~SetupFixture() {
  storyboard.reset();
  // Scenes replaced during the test are deleted later; let that happen before the next test.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The client's open connections go first, so the servers need not wait for them to idle out.
  context.reset();
  system.reset();
  http.reset();
  server->stop();
  if (serverThread.joinable()) serverThread.join();
  scripted.reset();
  service.reset();
  db.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void SetupFixture::start(Localization::Language language) {
  // A start after an earlier one: its window and texts go first, as when the application ends.
  storyboard.reset();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  context.reset();
  localization.reset();
  localization = std::make_unique<Localization>(language);
  context = std::make_unique<AppContext>(AppContext{*system, messageBox, *localization,
                                                    [this](int status) { exits.push_back(status); },
                                                    systemLanguages});
  storyboard = std::make_unique<Storyboard>(*context);
  storyboard->start();
}

void SetupFixture::startAsTheApplicationDoes() {
  start(languageAtStart(defaults, systemLanguages));
}

Screen& SetupFixture::present(Storyboard::Scene which, const Handover& handover) {
  Screen& s = storyboard->present(which, handover);
  storyboard->window().show();
  return s;
}

QString SetupFixture::text(const char* name) {
  QWidget* w = find(name);
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  throw std::runtime_error(std::string("no text on ") + name);
}

Parent SetupFixture::registerParent(const std::string& email, const std::string& password,
                                    const std::string& firstName) {
  const auto reply = service->handle("POST", tg::endpoints::kRegister,
                                     nlohmann::json{{"firstname", firstName},
                                                    {"lastname", "Meier"},
                                                    {"email", email},
                                                    {"password", password},
                                                    {"uuid", "REGISTERING-MAC"},
                                                    {"role", "C"},
                                                    {"system", "MacOS"}}
                                         .dump(),
                                     "");
  const auto answer = nlohmann::json::parse(reply.body);
  return {answer["data"]["userId"].get<std::int64_t>(),
          answer["data"]["accessToken"].get<std::string>()};
}

void SetupFixture::addDevice(const Parent& parent, const std::string& uuid,
                             const std::string& child) {
  const auto reply = service->handle("POST", tg::endpoints::kUpdateDeviceInfo,
                                     nlohmann::json{{"userId", parent.userId},
                                                    {"uuid", uuid},
                                                    {"accessToken", parent.token},
                                                    {"childName", child},
                                                    {"deviceName", "Mac of " + child},
                                                    {"timezone", "Europe/Berlin"}}
                                         .dump(),
                                     "");
  ASSERT_EQ(nlohmann::json::parse(reply.body).value("status", ""), "success") << reply.body;
}

bool SetupFixture::serviceKnowsDevice(const std::string& uuid) {
  const auto reply = service->handle("POST", tg::endpoints::kDeviceInfo,
                                     nlohmann::json{{"uuid", uuid}}.dump(), "");
  return reply.body.find("\"success\"") != std::string::npos;
}

void SetupFixture::approveSocialLogins(const Parent& parent) {
  const auto list = service->handle("GET", "/api/social-logins", "", "Bearer " + parent.token);
  const auto answer = nlohmann::json::parse(list.body);
  ASSERT_FALSE(answer["data"].empty()) << list.body;
  for (const auto& login : answer["data"]) {
    if (login.value("state", "") != "RQ") continue;
    const auto decided = service->handle(
        "POST", "/api/social-logins/" + std::to_string(login["id"].get<std::int64_t>()),
        nlohmann::json{{"decision", "AL"}}.dump(), "Bearer " + parent.token);
    ASSERT_EQ(decided.status, 200) << decided.body;
  }
}

std::string SetupFixture::output() const {
  std::string all;
  for (const auto& line : console.lines()) all += line + "\n";
  return all;
}

int SetupFixture::printedCount(const std::string& fragment) const {
  int count = 0;
  for (const auto& line : console.lines()) count += line.find(fragment) != std::string::npos;
  return count;
}

}  // namespace tg::setup
