// The service client against a real HTTPS server on 127.0.0.1 with a throwaway certificate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/platform/http.h"
#include "common/service_client.h"
#include "common/testing/fakes.h"
#include "common/testing/tls_certificate.h"

namespace tg {
namespace {

using testing::FakeConsole;
using testing::ThrowawayCertificate;

// An HTTPS server on 127.0.0.1 that answers POST /count with the number of requests it has
// served so far and records the client port of each request: one port per connection.
class CountingServer {
 public:
  explicit CountingServer(const ThrowawayCertificate& cert) : cert_(cert) {}
  ~CountingServer() { stop(); }
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  // On the given port, or on any free one; false when the port cannot be had.
  bool start(int port = 0) {
    server_ =
        std::make_unique<httplib::SSLServer>(cert_.certFile().c_str(), cert_.keyFile().c_str());
    if (!server_->is_valid()) return false;
    // Long enough for the exchanges of a test to follow one another on one connection; a stop
    // waits for idle connections to run out.
    server_->set_keep_alive_timeout(1);
    server_->Post("/count", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      clientPorts_.insert(req.remote_port);
      res.set_content("{\"n\":" + std::to_string(++requests_) + "}", "application/json");
    });
    if (port == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", port)) {
      port_ = port;
    } else {
      return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return port_ > 0;
  }
  // Closes the listening socket and every connection.
  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/count"; }
  std::set<int> clientPorts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientPorts_;
  }

 private:
  const ThrowawayCertificate& cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::set<int> clientPorts_;
  int requests_ = 0;
};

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
      res.set_header("X-TG-Session-Offer", "name key");
      res.set_content(R"({"status":"success","data":{"extension_request":"AL"}})",
                      "application/json");
    });
    server_->Post("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"status\":\"failure\"}", "application/json");
    });
    // Answers only when the test lets it (or after a minute): a client that returns before
    // then has given up by itself.
    server_->Post("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(stallMutex_);
      stallReleased_.wait_for(lock, std::chrono::seconds(60), [this] { return stallOver_; });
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
    {
      std::lock_guard<std::mutex> lock(stallMutex_);
      stallOver_ = true;
    }
    stallReleased_.notify_all();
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
  std::mutex stallMutex_;
  std::condition_variable stallReleased_;
  bool stallOver_ = false;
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

  // The answer's header fields come with it, found by name in any case.
  const Result<HttpAnswer> exchanged = http.exchange(url("/echo"), {}, "{}");
  ASSERT_TRUE(exchanged) << exchanged.error();
  EXPECT_EQ(exchanged->header("x-tg-session-offer"), "name key");
  EXPECT_EQ(exchanged->header("Content-Type"), "application/json");
  EXPECT_EQ(exchanged->header("X-TG-Session"), "");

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

TEST(HttpsConnection, ExchangesFollowingOneAnotherShareOneConnection) {
  const ThrowawayCertificate cert;
  ASSERT_TRUE(cert.ok());
  CountingServer server(cert);
  ASSERT_TRUE(server.start());
  CurlHttp http(cert.certFile());
  for (int n = 1; n <= 3; ++n) {
    const Result<std::string> r = http.post(server.url(), {}, "{}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "{\"n\":" + std::to_string(n) + "}");
  }
  EXPECT_EQ(server.clientPorts().size(), 1u) << "each exchange opened a connection of its own";
}

TEST(HttpsConnection, AServerThatWentAwayIsReachedAgainOnceItIsBack) {
  const ThrowawayCertificate cert;
  ASSERT_TRUE(cert.ok());
  FakeConsole console;
  CurlHttp http(cert.certFile());
  JSONSender sender(console, http);
  auto server = std::make_unique<CountingServer>(cert);
  ASSERT_TRUE(server->start());
  const std::string url = server->url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  EXPECT_EQ(sender.postJSON(url, {}), R"({"n":1})");

  // Restarted between two exchanges: the dropped connection is opened anew.
  server = std::make_unique<CountingServer>(cert);
  ASSERT_TRUE(server->start(port));
  EXPECT_EQ(sender.postJSON(url, {}), R"({"n":1})");

  // Gone: the exchange fails in transport and the previous answer comes back.
  server->stop();
  const std::size_t linesBefore = console.lines().size();
  EXPECT_EQ(sender.postJSON(url, {}), R"({"n":1})");
  ASSERT_EQ(console.lines().size(), linesBefore + 2);
  EXPECT_FALSE(console.lines().back().empty());

  // Back: the next exchange gets through.
  server = std::make_unique<CountingServer>(cert);
  ASSERT_TRUE(server->start(port));
  EXPECT_EQ(sender.postJSON(url, {}), R"({"n":1})");
  EXPECT_EQ(sender.postJSON(url, {}), R"({"n":2})");
  EXPECT_EQ(server->clientPorts().size(), 1u);
}

TEST(HttpsConnection, TrustedCertificatesAreReadOnceForEveryConnection) {
  const ThrowawayCertificate cert;
  ASSERT_TRUE(cert.ok());
  // A copy of the certificate is the extra CA file; it goes away after the first exchange.
  const std::filesystem::path caFile = cert.certFile() + ".ca.pem";
  std::filesystem::copy_file(cert.certFile(), caFile);
  CurlHttp http(caFile.string());
  CountingServer first(cert);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(http.post(first.url(), {}, "{}").ok());
  std::filesystem::remove(caFile);

  CountingServer second(cert);
  ASSERT_TRUE(second.start());
  const Result<std::string> r = http.post(second.url(), {}, "{}");
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(second.clientPorts().size(), 1u);
}

TEST(HttpsConnection, EveryNewConnectionIsVerifiedAgain) {
  const ThrowawayCertificate trusted;
  const ThrowawayCertificate untrusted;
  const ThrowawayCertificate otherName("DNS:service.tallyguard.invalid");
  ASSERT_TRUE(trusted.ok() && untrusted.ok() && otherName.ok());
  // The extra CA file holds both trusted certificates.
  const std::filesystem::path caFile = trusted.certFile() + ".both.pem";
  {
    std::ofstream both(caFile);
    both << std::ifstream(trusted.certFile()).rdbuf()
         << std::ifstream(otherName.certFile()).rdbuf();
  }
  CurlHttp http(caFile.string());
  CountingServer good(trusted);
  ASSERT_TRUE(good.start());
  ASSERT_TRUE(http.post(good.url(), {}, "{}").ok());

  CountingServer stranger(untrusted);
  ASSERT_TRUE(stranger.start());
  Result<std::string> r = http.post(stranger.url(), {}, "{}");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  EXPECT_TRUE(stranger.clientPorts().empty()) << "the request reached an untrusted server";

  // A trusted certificate for another name: the host name does not match.
  CountingServer misnamed(otherName);
  ASSERT_TRUE(misnamed.start());
  r = http.post(misnamed.url(), {}, "{}");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("host name"), std::string::npos) << r.error();
  EXPECT_TRUE(misnamed.clientPorts().empty()) << "the request reached a server of another name";

  // The trusted server is still reached on its open connection.
  EXPECT_TRUE(http.post(good.url(), {}, "{}").ok());
  EXPECT_EQ(good.clientPorts().size(), 1u);
  std::filesystem::remove(caFile);
}

TEST_F(HttpsServer, MalformedURLsAndOtherSchemesAreFailedExchanges) {
  CurlHttp http(cert_.certFile());
  for (const std::string bad : {"not a url", "https://", "file:///etc/passwd", "ftp://127.0.0.1/x",
                                "https://127.0.0.1:1/closed"}) {
    EXPECT_FALSE(http.post(bad, {}, "{}").ok()) << bad;
  }
}

TEST_F(HttpsServer, AStalledServerHoldsTheCallerOnlyForTheBoundedWait) {
  // The server holds its answer back for a minute; only the client's own 1-second bound can end
  // the exchange sooner, whatever the machine's load.
  CurlHttp http(cert_.certFile(), {.connectTimeoutSeconds = 1, .totalTimeoutSeconds = 1});
  Result<std::string> r = http.post(url("/stall"), {}, "{}");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(HttpsServer, AnAnswerBeyondTheSizeLimitIsAFailedExchange) {
  CurlHttp http(cert_.certFile(), {.maxBodyBytes = 1024});
  Result<std::string> r = http.post(url("/huge"), {}, "{}");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The answer is too large.");
}

}  // namespace
}  // namespace tg
