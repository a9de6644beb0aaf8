// E-mail to the parent, through a real SMTP server (aiosmtpd, STARTTLS required, a login) that
// the test starts: what a request queues, what arrives and how the mail library reads it, the
// pages of its links, the limits, and delivery while the server is down, refuses, or two
// instances share the outbox. Every test runs on SQLite and on PostgreSQL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/testing/tls_certificate.h"
#include "service/mail.h"
#include "service/mail_sender.h"
#include "service/pg_db.h"
#include "service/tests/service_fixture.h"

extern char** environ;

namespace tg::service::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPublicUrl = "https://parents.example.org:8443";
constexpr const char* kSmtpUser = "tgservice";
constexpr const char* kSmtpPassword = "mail pass 1";

// A folder of the test's own, removed with it.
struct TempFolder {
  TempFolder()
      : path(fs::temp_directory_path() /
             ("tg-mail-test-" + std::to_string(getpid()) + "-" + std::to_string(next++))) {
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
  static inline int next = 0;
};

ServiceOptions mailOptions() {
  ServiceOptions options;
  options.maxDevices = 20;
  options.mail = MailOptions{};
  options.mail->from = "alerts@example.org";
  options.mail->publicUrl = kPublicUrl;
  return options;
}

// The SMTP server in a process of its own; each accepted message lands in out() as N.eml and
// N.json (see smtp_test_server.py).
class SmtpServer {
 public:
  SmtpServer(const tg::testing::ThrowawayCertificate& certificate, const fs::path& out,
             int port = 0)
      : out_(out) {
    fs::create_directories(out_);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     "-W",
                                     "ignore",
                                     SMTP_TEST_SERVER,
                                     "--port",
                                     portText,
                                     "--cert",
                                     certificate.certFile(),
                                     "--key",
                                     certificate.keyFile(),
                                     "--out",
                                     out_.string(),
                                     "--user",
                                     kSmtpUser,
                                     "--password",
                                     kSmtpPassword};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string line;
    char c = 0;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipeFds[0]);
    if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
  }
  ~SmtpServer() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<json> messages() const {
    std::vector<json> all;
    for (int n = 1;; ++n) {
      std::ifstream file(out_ / (std::to_string(n) + ".json"));
      if (!file) return all;
      all.push_back(json::parse(file));
    }
  }
  // Every message is answered with the reply while it is set ("451 ...", "550 ..."); empty:
  // accepted again.
  void refuseWith(const std::string& reply) const { std::ofstream(out_ / "refuse") << reply; }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port on which nothing listens (an SMTP server that is down).
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string header(const json& message, const std::string& name) {
  for (const auto& field : message["headers"]) {
    if (field[0] == name) return field[1];
  }
  return "";
}

std::string part(const json& message, const std::string& type) {
  for (const auto& p : message["parts"]) {
    if (p["type"] == type) return p["content"];
  }
  return "";
}

class MailTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (!f.ready()) GTEST_SKIP() << f.skipReason;
    ASSERT_TRUE(certificate.ok());
    parent = f.registerParent("anna@example.org");
  }

  MailOptions senderOptions(int port) const {
    MailOptions options = *f.options.mail;
    options.smtpUrl = "smtp://127.0.0.1:" + std::to_string(port);
    options.caFile = certificate.certFile();
    options.username = kSmtpUser;
    options.password = kSmtpPassword;
    return options;
  }

  Reply askForMoreTime(std::int64_t dbID) {
    return f.post(std::string(tg::endpoints::kExtensionRequest),
                  {{"dbID", dbID}, {"type", "extension"}});
  }

  std::int64_t outboxCount(const char* where = "1 = 1") {
    const std::string sql = std::string("SELECT COUNT(*) FROM mail_outbox WHERE ") + where;
    return f.query(sql.c_str(), [](Statement& s) { return s.integer(0); }).value_or(-1);
  }

  // The path of a link of the e-mail, as the service receives it.
  static std::string pathOf(const std::string& link) {
    EXPECT_TRUE(link.starts_with(kPublicUrl)) << link;
    return link.substr(std::string(kPublicUrl).size());
  }

  ServiceFixture f{mailOptions(), GetParam()};
  tg::testing::ThrowawayCertificate certificate;
  Parent parent;
  TempFolder temp;
  fs::path out = temp.path / "smtp";
};

// A request queues one e-mail, which arrives once, well formed, with its links; a child's name
// with line breaks and markup adds neither a header field nor markup.
TEST_P(MailTest, RequestArrivesOnceWellFormedAndNamesCannotInject) {
  const auto dbID = f.addDevice(parent, "UUID-1", "Ben <b>Üli</b>");
  // The service takes no control characters in names; a store written before that check (or by
  // hand) may hold them.
  f.query(f.kind == StoreKind::Postgres
              ? "UPDATE children SET name = 'Ben' || chr(13) || chr(10) || 'Bcc: "
                "thief@example.com' || chr(13) || chr(10) || '<b>Üli</b>'"
              : "UPDATE children SET name = 'Ben' || char(13) || char(10) || 'Bcc: "
                "thief@example.com' || char(13) || char(10) || '<b>Üli</b>'",
          [](Statement& s) { return s.integer(0); });
  ASSERT_EQ(f.body(askForMoreTime(dbID))["data"]["extension_request"], "RQ");
  // Asking again while the request is open opens nothing new and queues nothing.
  ASSERT_EQ(f.body(askForMoreTime(dbID))["data"]["extension_request"], "RQ");
  EXPECT_EQ(outboxCount(), 1);

  SmtpServer server(certificate, out);
  ASSERT_GT(server.port(), 0);
  CurlSmtp smtp(senderOptions(server.port()));
  MailSender sender(*f.database, f.clock, smtp);
  EXPECT_TRUE(sender.sendOne());
  EXPECT_FALSE(sender.sendOne());
  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const json& m = messages[0];

  EXPECT_EQ(m["mailFrom"], "alerts@example.org");
  EXPECT_EQ(m["rcptTos"], json::array({"anna@example.org"}));
  EXPECT_EQ(m["defects"], json::array()) << m.dump();
  EXPECT_EQ(m["contentType"], "multipart/alternative");
  EXPECT_TRUE(m["dateOk"].get<bool>());
  EXPECT_FALSE(header(m, "Message-ID").empty());
  EXPECT_EQ(header(m, "List-Unsubscribe-Post"), "List-Unsubscribe=One-Click");
  const std::string unsubscribe = header(m, "List-Unsubscribe");
  EXPECT_TRUE(unsubscribe.starts_with(std::string("<") + kPublicUrl + "/mail/unsubscribe/"))
      << unsubscribe;
  // The subject travels encoded and reads back as the name with its line breaks as spaces.
  EXPECT_NE(m["rawHeaders"].get<std::string>().find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_EQ(m["subject"], "Ben  Bcc: thief@example.com  <b>Üli</b> asks for more time");
  for (const auto& field : m["headers"]) EXPECT_NE(field[0], "Bcc");

  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(m["parts"][0]["type"], "text/plain");
  EXPECT_EQ(m["parts"][1]["type"], "text/html");
  EXPECT_EQ(m["parts"][1]["charset"], "utf-8");
  const std::string html = part(m, "text/html");
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;Üli&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(std::count(m["tags"].begin(), m["tags"].end(), "b"), 0);
  EXPECT_NE(part(m, "text/plain").find("Allow 15 min: https://"), std::string::npos);

  // Four decision buttons, the parent page and the unsubscribe link.
  std::vector<std::string> decide;
  for (const auto& link : m["links"]) {
    if (link.get<std::string>().find("/mail/decide/") != std::string::npos) decide.push_back(link);
  }
  ASSERT_EQ(decide.size(), 4u);
  EXPECT_TRUE(decide[0].ends_with("/15") && decide[1].ends_with("/30") &&
              decide[2].ends_with("/60") && decide[3].ends_with("/refuse"));
}

// The links: a GET shows and decides nothing, the POST decides once, a second use says it was
// decided, another e-mail's request expires with the request, and a forged token is nobody's.
TEST_P(MailTest, DecisionLinksConfirmOnceAndExpireWithTheRequest) {
  const auto dbID = f.addDevice(parent, "UUID-1");
  askForMoreTime(dbID);
  SmtpServer server(certificate, out);
  CurlSmtp smtp(senderOptions(server.port()));
  MailSender sender(*f.database, f.clock, smtp);
  ASSERT_TRUE(sender.sendOne());
  const auto links = server.messages().at(0)["links"];
  const std::string allow30 = pathOf(links[1]);
  const std::string refuse = pathOf(links[3]);

  const Reply shown = f.service->handle("GET", allow30, "", "");
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("<form method=\"post\">"), std::string::npos);
  EXPECT_NE(shown.body.find("Allow 30 min"), std::string::npos);
  EXPECT_EQ(f.body(askForMoreTime(dbID))["data"]["extension_request"], "RQ");

  const Reply decided = f.service->handle("POST", allow30, "", "");
  EXPECT_EQ(decided.status, 200);
  EXPECT_NE(decided.body.find("allowed, 30 min more"), std::string::npos);
  EXPECT_EQ(f.body(askForMoreTime(dbID))["data"]["extension_request"], "AL");
  const auto extensions = f.body(f.api("GET", "/api/extensions", parent.token))["data"];
  EXPECT_EQ(extensions[0]["state"], "AL");
  // The allowed minutes are the day's bonus time: the Mac's next answer carries them.
  ASSERT_EQ(f.api("POST", "/api/devices/" + std::to_string(dbID) + "/policy", parent.token,
                  {{"daily_allowance", 60}})
                .status,
            200);
  const auto policy = f.body(f.post(std::string(tg::endpoints::kPCMonitorInfo),
                                    {{"userId", parent.userId}, {"dbID", dbID}}));
  EXPECT_EQ(policy["PCMonitorInfo"][0]["data"][0]["daily_allowance"], 90) << policy.dump();

  for (const auto& [method, path] :
       {std::pair("GET", allow30), std::pair("POST", refuse), std::pair("POST", allow30)}) {
    const Reply again = f.service->handle(method, path, "", "");
    EXPECT_EQ(again.status, 409) << method << " " << path;
    EXPECT_NE(again.body.find("decided already"), std::string::npos);
  }
  EXPECT_EQ(f.body(askForMoreTime(dbID))["data"]["extension_request"], "AL");

  // The next request, left until it is over.
  f.clock.advance(f.options.extensionWindow);
  askForMoreTime(dbID);
  ASSERT_TRUE(sender.sendOne());
  const std::string later = pathOf(server.messages().at(1)["links"][0]);
  f.clock.advance(f.options.extensionWindow);
  EXPECT_EQ(f.service->handle("GET", later, "", "").status, 410);
  EXPECT_EQ(f.service->handle("POST", later, "", "").status, 410);

  std::string forged = later;
  forged[forged.size() - 4] = forged[forged.size() - 4] == 'a' ? 'b' : 'a';
  for (const std::string& path : {forged, std::string("/mail/decide/1234/15"),
                                  allow30.substr(0, allow30.size() - 2) + "45"}) {
    EXPECT_EQ(f.service->handle("POST", path, "", "").status, 404) << path;
  }
}

// The one-click unsubscribe of the e-mail turns requests off without a login; the settings show
// it, and the next request queues nothing. Without SMTP nothing is queued at all.
TEST_P(MailTest, UnsubscribeAndSettings) {
  const auto dbID = f.addDevice(parent, "UUID-1");
  askForMoreTime(dbID);
  SmtpServer server(certificate, out);
  CurlSmtp smtp(senderOptions(server.port()));
  MailSender sender(*f.database, f.clock, smtp);
  ASSERT_TRUE(sender.sendOne());
  std::string link = header(server.messages().at(0), "List-Unsubscribe");
  link = pathOf(link.substr(1, link.size() - 2));

  const Reply shown = f.service->handle("GET", link, "", "");
  EXPECT_EQ(shown.status, 200);
  EXPECT_TRUE(f.body(f.api("GET", "/api/mail", parent.token))["data"]["kinds"]["request"]);
  EXPECT_EQ(f.service->handle("POST", link, "List-Unsubscribe=One-Click", "").status, 200);
  const auto settings = f.body(f.api("GET", "/api/mail", parent.token))["data"];
  EXPECT_EQ(settings["configured"], true);
  EXPECT_EQ(settings["kinds"]["request"], false);
  EXPECT_EQ(settings["kinds"]["silent"], true);

  f.clock.advance(f.options.extensionWindow);
  askForMoreTime(dbID);
  EXPECT_EQ(outboxCount(), 1);

  // The parent turns requests on again, in German, from the page.
  const auto changed = f.api("POST", "/api/mail", parent.token,
                             {{"kinds", {{"request", true}}}, {"language", "de"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  for (const json& bad : {json{{"language", "fr"}}, json{{"weeklyDay", 7}},
                          json{{"kinds", {{"spam", true}}}}, json{{"other", 1}}}) {
    EXPECT_EQ(f.api("POST", "/api/mail", parent.token, bad).status, 400) << bad.dump();
  }
  f.clock.advance(f.options.extensionWindow);
  askForMoreTime(dbID);
  ASSERT_TRUE(sender.sendOne());
  EXPECT_EQ(server.messages().at(1)["subject"], "Ben bittet um mehr Zeit");

  ServiceFixture plain({}, GetParam());
  const Parent other = plain.registerParent("bea@example.org");
  const auto otherMac = plain.addDevice(other, "UUID-2");
  plain.post(std::string(tg::endpoints::kExtensionRequest),
             {{"dbID", otherMac}, {"type", "extension"}});
  EXPECT_EQ(
      plain.query("SELECT COUNT(*) FROM mail_outbox", [](Statement& s) { return s.integer(0); }),
      0);
  EXPECT_EQ(plain.body(plain.api("GET", "/api/mail", other.token))["data"]["configured"], false);
}

// A child asking twenty times within an hour reaches the parent's inbox a few times only; the
// requests themselves all reach the parent page.
TEST_P(MailTest, ChildAskingTwentyTimesIsLimited) {
  const auto dbID = f.addDevice(parent, "UUID-1");
  const auto second = f.addDevice(parent, "UUID-2", "Cleo");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(f.body(askForMoreTime(dbID))["data"]["extension_request"], "RQ");
    f.clock.advance(f.options.extensionWindow);
  }
  EXPECT_EQ(f.body(f.api("GET", "/api/extensions", parent.token))["data"].size(), 20u);
  EXPECT_EQ(outboxCount("kind = 'request'"), mailKind("request")->perWindow);
  // Another child is counted apart; an hour later the first is heard again.
  askForMoreTime(second);
  EXPECT_EQ(outboxCount(), mailKind("request")->perWindow + 1);
  f.clock.advance(3600);
  askForMoreTime(dbID);
  EXPECT_EQ(outboxCount(), mailKind("request")->perWindow + 2);
}

// The SMTP server down (nothing listening, then a 4xx) and up again, with a restart of the
// service between: the message arrives once. A 5xx is given up at once, a message the server
// never takes after a day; both keep their reason for the parent page.
TEST_P(MailTest, RetriesUntilDeliveredOnceAndGivesUpWithReason) {
  const auto dbID = f.addDevice(parent, "UUID-1");
  askForMoreTime(dbID);
  const int port = freePort();
  CurlSmtp smtp(senderOptions(port));
  {
    MailSender sender(*f.database, f.clock, smtp);
    EXPECT_TRUE(sender.sendOne());
    EXPECT_FALSE(sender.sendOne());  // the pause runs
  }
  EXPECT_EQ(outboxCount("state = 'queued' AND tries = 1 AND reason IS NOT NULL"), 1);
  f.restart();
  MailSender sender(*f.database, f.clock, smtp);
  {
    SmtpServer server(certificate, out, port);
    ASSERT_EQ(server.port(), port);
    server.refuseWith("451 4.3.0 try later");
    f.clock.advance(60);
    EXPECT_TRUE(sender.sendOne());
    EXPECT_EQ(outboxCount("state = 'queued' AND reason LIKE '%451%'"), 1);
    server.refuseWith("");
    f.clock.advance(119);
    EXPECT_FALSE(sender.sendOne());  // the second pause is twice the first
    f.clock.advance(1);
    EXPECT_TRUE(sender.sendOne());
    f.clock.advance(86400);
    EXPECT_FALSE(sender.sendOne());
    EXPECT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(outboxCount("state = 'sent'"), 1);

    server.refuseWith("550 5.1.1 no such user");
    askForMoreTime(dbID);
    EXPECT_TRUE(sender.sendOne());
    f.clock.advance(86400);
    EXPECT_FALSE(sender.sendOne());
    EXPECT_EQ(outboxCount("state = 'failed' AND reason LIKE '%550%'"), 1);
  }
  // Down for good: retried with growing pauses, then given up a day after it was queued.
  f.clock.advance(f.options.extensionWindow);
  askForMoreTime(dbID);
  int tries = 0;
  for (int hour = 0; hour < 30; ++hour) {
    while (sender.sendOne()) ++tries;
    f.clock.advance(3600);
  }
  EXPECT_GT(tries, 5);
  EXPECT_LT(tries, 40);
  const auto failed = f.body(f.api("GET", "/api/mail", parent.token))["data"]["failed"];
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["kind"], "request");
  EXPECT_NE(failed[0]["reason"].get<std::string>().find("connect"), std::string::npos)
      << failed[0].dump();
  EXPECT_NE(failed[1]["reason"].get<std::string>().find("550"), std::string::npos);

  // A month later the e-mails are forgotten, and their links' tokens once they expired.
  EXPECT_GT(f.query("SELECT COUNT(*) FROM mail_tokens", [](Statement& s) { return s.integer(0); }),
            0);
  f.clock.advance(30 * 86400);
  forgetOldMail(*f.database, f.clock.now());
  EXPECT_EQ(outboxCount(), 0);
  f.clock.advance(60 * 86400);
  forgetOldMail(*f.database, f.clock.now());
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM mail_tokens", [](Statement& s) { return s.integer(0); }),
            0);
}

// A Mac that proves its reports and falls silent: one alert per silence, none within the
// kind's few hours; requests refused in its name: one alert for a flood of them.
TEST_P(MailTest, SilentAndSpokenForMacsAlertOncePerFewHours) {
  const auto dbID = f.addDevice(parent, "UUID-1");
  ASSERT_EQ(f.post(std::string(tg::endpoints::kPCMonitorInfo),
                   {{"userId", parent.userId}, {"dbID", dbID}})
                .status,
            200);
  const auto silentCount = [&] { return outboxCount("kind = 'silent'"); };
  const auto reportNow = [&] {
    const std::string sql =
        "UPDATE devices SET last_report = " + std::to_string(f.clock.now()) + " WHERE id = ?1";
    f.query(
        sql.c_str(), [](Statement& s) { return s.integer(0); }, dbID);
  };
  const auto sweep = [&] { return queueSilentAlerts(*f.database, *f.options.mail, f.clock.now()); };
  // Without a bound key the Mac's silence proves nothing.
  f.clock.advance(kSilentAfter);
  EXPECT_EQ(sweep(), 0);
  f.query(
      "INSERT INTO device_keys (device_id, public_key, bound_at) VALUES (?1, "
      "'3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29', 0) RETURNING device_id",
      [](Statement& s) { return s.integer(0); }, dbID);
  reportNow();
  f.clock.advance(kSilentAfter - 1);
  EXPECT_EQ(sweep(), 0);
  f.clock.advance(1);
  EXPECT_EQ(sweep(), 1);
  f.clock.advance(5 * 3600);
  EXPECT_EQ(sweep(), 0);  // the same silence
  reportNow();
  f.clock.advance(kSilentAfter);
  EXPECT_EQ(sweep(), 1);  // a new one, hours after the first alert
  reportNow();
  f.clock.advance(kSilentAfter);
  EXPECT_EQ(sweep(), 0);  // a third within the kind's few hours
  EXPECT_EQ(silentCount(), 2);
  // Silent since its bedtime began: as it should be.
  f.clock.advance(4 * 3600);
  reportNow();
  const std::int64_t minute = (f.clock.now() % 86400) / 60;
  const std::string bedtime = "UPDATE devices SET screen_off_start = " + std::to_string(minute) +
                              ", screen_off_stop = " + std::to_string((minute + 60) % 1440) +
                              " WHERE id = ?1";
  f.query(
      bedtime.c_str(), [](Statement& s) { return s.integer(0); }, dbID);
  f.clock.advance(kSilentAfter);
  EXPECT_EQ(sweep(), 0);

  // Unsigned requests in the Mac's name: refused, and the parent hears of it once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.post(std::string(tg::endpoints::kPCMonitorInfo),
                     {{"userId", parent.userId}, {"dbID", dbID}})
                  .status,
              401);
    f.clock.advance(10);
  }
  EXPECT_EQ(outboxCount("kind = 'refused'"), 1);

  SmtpServer server(certificate, out);
  CurlSmtp smtp(senderOptions(server.port()));
  MailSender sender(*f.database, f.clock, smtp);
  while (sender.sendOne()) {
  }
  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["subject"], "Mac of Ben has stopped reporting");
  EXPECT_EQ(messages[2]["subject"], "Someone is speaking for Mac of Ben");
  EXPECT_EQ(messages[2]["defects"], json::array());
}

// The weekly e-mail: on the parent's weekday from 18:00 in the family's zone, once; each child's
// days as a bar chart, the requests and their decisions, the Mac's health.
TEST_P(MailTest, WeeklySummaryOnTheChosenDayOnce) {
  const auto dbID = f.addDevice(parent, "UUID-1", "Ben", "Europe/Berlin");
  ASSERT_EQ(f.api("POST", "/api/mail", parent.token, {{"weeklyDay", 1}}).status, 200);  // Monday
  for (const auto& [day, seconds] : {std::pair("20240302", 3600), std::pair("20240303", 1800)}) {
    const std::string sql = std::string(
                                "INSERT INTO usage_days (device_id, day, used_seconds) "
                                "VALUES (?1, '") +
                            day + "', " + std::to_string(seconds) + ") RETURNING device_id";
    f.query(
        sql.c_str(), [](Statement& s) { return s.integer(0); }, dbID);
  }
  askForMoreTime(dbID);
  const auto requestId = f.body(f.api("GET", "/api/extensions", parent.token))["data"][0]["id"];
  f.api("POST", "/api/extensions/" + std::to_string(requestId.get<std::int64_t>()), parent.token,
        {{"decision", "AL"}});
  const auto sweep = [&] {
    return queueWeeklySummaries(*f.database, *f.options.mail, f.clock.now());
  };
  EXPECT_EQ(sweep(), 0);           // Monday 10:00 in Berlin
  f.clock.advance(8 * 3600 - 60);  // 17:59
  EXPECT_EQ(sweep(), 0);
  f.clock.advance(60);  // 18:00
  EXPECT_EQ(sweep(), 1);
  EXPECT_EQ(sweep(), 0);
  f.clock.advance(86400);  // Tuesday
  EXPECT_EQ(sweep(), 0);
  f.clock.advance(6 * 86400);  // the next Monday
  EXPECT_EQ(sweep(), 1);

  SmtpServer server(certificate, out);
  CurlSmtp smtp(senderOptions(server.port()));
  MailSender sender(*f.database, f.clock, smtp);
  while (sender.sendOne()) {
  }
  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);  // the request's, then the two weeks'
  const json& m = messages[1];
  EXPECT_EQ(m["subject"], "Your family's week");
  EXPECT_EQ(m["defects"], json::array());
  const std::string plain = part(m, "text/plain");
  const std::string html = part(m, "text/html");
  EXPECT_NE(plain.find("Ben on Mac of Ben"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Sat 02  #################### 1 h 0 min"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Sun 03  ########## 30 min"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Used in all: 1 h 30 min"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Requests for more time: 1; allowed 1, refused 0."), std::string::npos);
  EXPECT_NE(plain.find("The Mac: everything in place."), std::string::npos);
  EXPECT_NE(html.find("width=\"100%\" bgcolor=\"#2f6fde\""), std::string::npos);
  EXPECT_NE(html.find("width=\"50%\" bgcolor=\"#2f6fde\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, MailTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

// Two instances on one PostgreSQL database, each with its sender thread: every message is sent
// once.
TEST(MailTwoInstances, EachMessageSentOnce) {
  ServiceFixture f(mailOptions(), StoreKind::Postgres);
  if (!f.ready()) GTEST_SKIP() << f.skipReason;
  tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  PgDatabase secondDatabase(f.dbUrl, 4);
  Service second(secondDatabase, f.clock, f.options);
  const Parent parent = f.registerParent("anna@example.org");
  constexpr int kMessages = 12;
  for (int i = 0; i < kMessages; ++i) {
    const auto dbID =
        f.addDevice(parent, "UUID-" + std::to_string(i), "Child " + std::to_string(i));
    // Requests arrive at either instance.
    Service& at = i % 2 == 0 ? *f.service : second;
    const json request{{"dbID", dbID}, {"type", "extension"}};
    ASSERT_EQ(at.handle("POST", tg::endpoints::kExtensionRequest, request.dump(), "").status, 200);
  }
  TempFolder temp;
  SmtpServer server(certificate, temp.path / "smtp");
  MailOptions options = *f.options.mail;
  options.smtpUrl = "smtp://127.0.0.1:" + std::to_string(server.port());
  options.caFile = certificate.certFile();
  options.username = kSmtpUser;
  options.password = kSmtpPassword;
  CurlSmtp smtp(options);
  MailSender one(*f.database, f.clock, smtp);
  MailSender two(secondDatabase, f.clock, smtp);
  one.start(std::chrono::milliseconds(5), [](const std::string& line) { ADD_FAILURE() << line; });
  two.start(std::chrono::milliseconds(5), [](const std::string& line) { ADD_FAILURE() << line; });
  // Waits for the real SMTP server's deliveries (no clock of ours drives them).
  for (int i = 0; i < 600 && server.messages().size() < kMessages; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  one.stop();
  two.stop();
  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kMessages));
  std::set<std::string> subjects;
  for (const auto& m : messages) subjects.insert(m["subject"].get<std::string>());
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kMessages));
}

// The credentials file: the service's user's alone, or refused without showing what it holds.
TEST(MailCredentials, FileMustBeTheUsersAlone) {
  TempFolder temp;
  const fs::path& folder = temp.path;
  const fs::path file = folder / "smtp";
  std::ofstream(file) << "tgservice\r\nsecret pass\n";
  struct Case {
    mode_t mode;
    bool accepted;
  };
  for (const Case& c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}}) {
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    MailOptions options;
    const auto error = readMailCredentials(file.string(), options);
    EXPECT_EQ(!error.has_value(), c.accepted) << std::oct << c.mode;
    if (c.accepted) {
      EXPECT_EQ(options.username, "tgservice");
      EXPECT_EQ(options.password, "secret pass");
    } else {
      EXPECT_EQ(error->find("secret"), std::string::npos);
      EXPECT_TRUE(options.password.empty());
    }
  }
  MailOptions options;
  EXPECT_TRUE(readMailCredentials((folder / "missing").string(), options).has_value());
}

}  // namespace
}  // namespace tg::service::testing
