// The service client against a real HTTPS server on 127.0.0.1 with a throwaway certificate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "common/platform/http.h"
#include "common/service_client.h"
#include "common/testing/fakes.h"
#include "common/testing/tls_certificate.h"

namespace tg {
namespace {

using testing::FakeConsole;
using testing::ThrowawayCertificate;

class HttpsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert_.ok()) << "the openssl tool could not make a certificate";
    server_ =
        std::make_unique<httplib::SSLServer>(cert_.certFile().c_str(), cert_.keyFile().c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->set_keep_alive_timeout(1);
    server_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      lastContentType_ = req.get_header_value("Content-Type");
      lastBody_ = req.body;
      res.set_content(R"({"status":"success","data":{"extension_request":"AL"}})",
                      "application/json");
    });
    server_->Post("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"status\":\"failure\"}", "application/json");
    });
    server_->Post("/stall", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
    server_->Post("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64 * 1024, 'x'), "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  ThrowawayCertificate cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string lastContentType_;
  std::string lastBody_;
};

TEST_F(HttpsServer, ATrustedServerAnswersAndTheAnswerIsKept) {
  FakeConsole console;
  CurlHttp http(cert_.certFile());
  JSONSender sender(console, http);
  const std::string answer =
      sender.postJSON(url("/echo"), {{"uuid", "U"}, {"permissionStatus", 0}});
  EXPECT_EQ(answer, R"({"status":"success","data":{"extension_request":"AL"}})");
  EXPECT_EQ(lastContentType_, "application/json");
  EXPECT_EQ(lastBody_, R"({"permissionStatus":0,"uuid":"U"})");
  EXPECT_EQ(console.lines(), std::vector<std::string>{url("/echo")});

  // The status code is not looked at: an error page is an answer like any other.
  EXPECT_EQ(sender.postJSON(url("/error"), {}), "{\"status\":\"failure\"}");

  // The server goes away: the previous answer comes back.
  server_->stop();
  thread_.join();
  EXPECT_EQ(sender.postJSON(url("/echo"), {}), "{\"status\":\"failure\"}");
  EXPECT_EQ(console.lines().size(), 4u);
}

TEST_F(HttpsServer, AnUntrustedCertificateIsAFailedExchange) {
  FakeConsole console;
  CurlHttp http;  // trusts only the system's authorities
  JSONSender sender(console, http);
  EXPECT_EQ(sender.postJSON(url("/echo"), {{"uuid", "U"}}), "");
  EXPECT_TRUE(lastBody_.empty()) << "the request must not reach an untrusted server";
  ASSERT_EQ(console.lines().size(), 2u);
  EXPECT_NE(console.lines()[1].find("certificate"), std::string::npos) << console.lines()[1];
}

TEST_F(HttpsServer, MalformedURLsAndOtherSchemesAreFailedExchanges) {
  CurlHttp http(cert_.certFile());
  for (const std::string bad : {"not a url", "https://", "file:///etc/passwd", "ftp://127.0.0.1/x",
                                "https://127.0.0.1:1/closed"}) {
    EXPECT_FALSE(http.post(bad, {}, "{}").body) << bad;
  }
}

TEST_F(HttpsServer, AStalledServerHoldsTheCallerOnlyForTheBoundedWait) {
  CurlHttp http(cert_.certFile(), {.connectTimeoutSeconds = 1, .totalTimeoutSeconds = 1});
  const auto start = std::chrono::steady_clock::now();
  HttpResult r = http.post(url("/stall"), {}, "{}");
  EXPECT_FALSE(r.body);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(HttpsServer, AnAnswerBeyondTheSizeLimitIsAFailedExchange) {
  CurlHttp http(cert_.certFile(), {.maxBodyBytes = 1024});
  HttpResult r = http.post(url("/huge"), {}, "{}");
  EXPECT_FALSE(r.body);
  EXPECT_EQ(r.error, "The answer is too large.");
}

}  // namespace
}  // namespace tg
