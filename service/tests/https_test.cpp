// tgservice over real HTTPS on loopback, spoken to with the programs' own client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "common/endpoints.h"
#include "common/platform/http.h"
#include "common/service_client.h"
#include "common/testing/fakes.h"
#include "common/testing/tls_certificate.h"
#include "service/https_server.h"
#include "service/tests/service_fixture.h"

namespace tgservice::testing {
namespace {

namespace tep = tg::endpoints;
using json = nlohmann::json;

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificate.ok());
    server = std::make_unique<HttpsServer>(*f.service, certificate.certFile(),
                                           certificate.keyFile(), [this](const std::string& line) {
                                             std::lock_guard<std::mutex> lock(logMutex);
                                             log.push_back(line);
                                           });
    ASSERT_TRUE(server->valid());
    port = server->bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen(); });
    server->waitUntilRunning();
    base = "https://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    server->stop();
    if (thread.joinable()) thread.join();
  }

  std::string logText() {
    std::lock_guard<std::mutex> lock(logMutex);
    std::string all;
    for (const auto& line : log) all += line + "\n";
    return all;
  }

  ServiceFixture f;
  tg::testing::ThrowawayCertificate certificate;
  std::unique_ptr<HttpsServer> server;
  std::thread thread;
  int port = 0;
  std::string base;
  std::mutex logMutex;
  std::vector<std::string> log;
  tg::testing::FakeConsole console;
};

TEST_F(HttpsTest, TheProgramsClientTalksToTheServiceAndDecodesItsAnswers) {
  tg::CurlHttp http(certificate.certFile());
  tg::JSONSender sender(console, http);

  const std::string registered =
      sender.postJSON(base + std::string(tep::kRegister), {{"firstname", "Anna"},
                                                           {"lastname", "Meier"},
                                                           {"email", "anna@example.org"},
                                                           {"password", "hunter22"},
                                                           {"uuid", "MAC-1"},
                                                           {"role", "C"},
                                                           {"system", "MacOS"}});
  const json account = json::parse(registered);
  ASSERT_EQ(account.value("status", ""), "success") << registered;
  const std::string token = account["data"]["accessToken"];
  const std::int64_t userId = account["data"]["userId"];

  sender.postJSON(base + std::string(tep::kUpdateDeviceInfo), {{"userId", userId},
                                                               {"uuid", "MAC-1"},
                                                               {"accessToken", token},
                                                               {"childName", "Ben"},
                                                               {"deviceName", "Mac of Ben"},
                                                               {"timezone", "Europe/Berlin"}});

  const auto startup = tg::decodeEnvelope(
      console,
      sender.postJSON(base + std::string(tep::kPCMonitorInfo),
                      {{"uuid", "MAC-1"}, {"deviceType", "MacOs"}, {"permissionStatus", 0}}));
  ASSERT_TRUE(startup && startup->pcMonitorInfo && startup->pcMonitorInfo->data);
  EXPECT_EQ(startup->pcMonitorInfo->status, "success");
  const std::int64_t dbID = startup->pcMonitorInfo->data->id.value();

  const auto report = tg::decodeEnvelope(
      console, sender.postJSON(base + std::string(tep::kPCMonitorInfo),
                               {{"userId", userId}, {"dbID", dbID}, {"lastUsed", kStartTime}}));
  ASSERT_TRUE(report && report->validateScreenTime && report->validateScreenTime->data);
  EXPECT_EQ(report->validateScreenTime->data->allowed, true);

  const auto extension =
      tg::decodeEnvelope(console, sender.postJSON(base + std::string(tep::kExtensionRequest),
                                                  {{"dbID", dbID}, {"type", "extension"}}));
  ASSERT_TRUE(extension && extension->data);
  EXPECT_EQ(extension->status, "success");
  EXPECT_EQ(extension->data->extensionRequest, "RQ");

  // One line per request, with path and outcome, and never the password or the token.
  const std::string lines = logText();
  EXPECT_NE(lines.find("POST /wp-json/custom-register/register 200 success"), std::string::npos);
  EXPECT_NE(lines.find("POST /wp-content/plugins/tgdb/extensionRequest.php 200 success"),
            std::string::npos);
  EXPECT_EQ(lines.find("hunter22"), std::string::npos);
  EXPECT_EQ(lines.find(token), std::string::npos);
}

TEST_F(HttpsTest, TransportRefusalsAreAnsweredInTheEnvelope) {
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(certificate.certFile());
  client.enable_server_certificate_verification(true);

  const std::string huge(f.options.maxReleaseBytes + 1024, 'x');
  auto result = client.Post(std::string(tep::kPCMonitorInfo), huge, "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
  const json tooLarge = json::parse(result->body, nullptr, false);
  EXPECT_EQ(tooLarge["PCMonitorInfo"][0]["errorMessage"], "request too large");

  result = client.Get("/no/such/page");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(json::parse(result->body, nullptr, false).value("status", ""), "failure");

  result = client.Get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("/parent.js"), std::string::npos);
  result = client.Get("/parent.js");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("/api/login"), std::string::npos);
}

TEST_F(HttpsTest, ThePlainHttpPortIsNotServed) {
  httplib::Client plain("127.0.0.1", port);
  plain.set_connection_timeout(2);
  plain.set_read_timeout(2);
  const auto result = plain.Post(std::string(tep::kPCMonitorInfo), "{}", "application/json");
  EXPECT_FALSE(result && result->status == 200);
}

}  // namespace
}  // namespace tgservice::testing
