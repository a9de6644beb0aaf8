// tgservice over real HTTPS on loopback, spoken to with the programs' own client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/endpoints.h"
#include "common/platform/http.h"
#include "common/request_signature.h"
#include "common/service_client.h"
#include "common/testing/device_keys.h"
#include "common/testing/fakes.h"
#include "common/testing/tls_certificate.h"
#include "service/device_cookies.h"
#include "service/https_server.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

namespace tep = tg::endpoints;
using json = nlohmann::json;

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client still sending when the server has answered and closed gets an error, not a
    // signal (as the programs' client and the service do).
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(certificate.ok());
    server = std::make_unique<HttpsServer>(
        *f.service, certificate.certFile(), certificate.keyFile(),
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(logMutex);
          log.push_back(line);
        },
        transport);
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
  TransportOptions transport;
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

// ------------------------------------------------------------------ hostile clients

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One connection spoken to byte by byte: plain TCP, or TLS once shaken hands.
class RawClient {
 public:
  // from: the loopback address the connection comes from.
  explicit RawClient(int port, bool handshake = true, const char* from = "127.0.0.1") {
    // TLS 1.2: nothing arrives after the handshake (no late session tickets), so anything
    // readable is the server's answer or its close.
    tls_.set_options(ssl::context::no_tlsv1_3);
    stream_.next_layer().open(tcp::v4());
    stream_.next_layer().bind({asio::ip::make_address(from), 0});
    stream_.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    if (handshake) stream_.handshake(ssl::stream_base::client);
  }
  void shakeHands() { stream_.handshake(ssl::stream_base::client); }
  // Bytes on the TCP connection beneath TLS (the start of a handshake); false once closed.
  bool sendPlain(std::string_view bytes) {
    beast::error_code ec;
    asio::write(stream_.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // False once the server has closed the connection.
  bool send(std::string_view text) {
    beast::error_code ec;
    asio::write(stream_, asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  // True when the server sent something (or closed) within the time.
  bool readableWithin(int milliseconds) {
    pollfd fd{stream_.next_layer().native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, milliseconds) > 0;
  }
  int nativeHandle() { return stream_.next_layer().native_handle(); }
  // The next answer, or absent when the connection was closed first.
  std::optional<http::response<http::string_body>> receive() {
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(stream_, buffer_, response, ec);
    if (ec) return std::nullopt;
    return response;
  }

 private:
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream_{io_, tls_};
  beast::flat_buffer buffer_;
};

std::string requestHead(const std::string& method, std::string_view path,
                        const std::string& extra = "") {
  return method + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A POST with its body; extra: further header lines, each ending in CR LF.
std::string postRequest(std::string_view path, const std::string& body,
                        const std::string& extra = "") {
  return requestHead("POST", path,
                     "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra) +
         body;
}

// Resident memory of this process (server and clients) in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class SlowClientsTest : public HttpsTest {
 protected:
  SlowClientsTest() {
    // Long enough that a connection waiting for a thread would show; the test never waits for it.
    transport.helloTimeout = std::chrono::seconds(60);
    transport.headerTimeout = std::chrono::seconds(60);
    transport.idleTimeout = std::chrono::seconds(60);
  }
};

TEST_F(SlowClientsTest, IdleAndSlowConnectionsNeverStarveANewClient) {
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (int i = 0; i < 30; ++i) {
    hostile.push_back(std::make_unique<RawClient>(port, false));  // never shakes hands
    hostile.push_back(std::make_unique<RawClient>(port));         // shakes hands, then nothing
    auto kept = std::make_unique<RawClient>(port);                // kept after one request
    ASSERT_TRUE(kept->send(requestHead("GET", std::string(tep::kUpdateSignature))));
    ASSERT_TRUE(kept->receive());
    hostile.push_back(std::move(kept));
    auto slow = std::make_unique<RawClient>(port);  // half a header, the rest never comes
    ASSERT_TRUE(slow->send("POST /wp-content/plugins/tgdb/deviceInfo.php HTTP/1.1\r\nHost: a"));
    hostile.push_back(std::move(slow));
  }

  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  const auto answer =
      client.Post(std::string(tep::kDeviceInfo), R"({"uuid":"MAC-1"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(json::parse(answer->body).value("errorMessage", ""), "not registered");
  EXPECT_GE(server->connections(), hostile.size());
  // Stopping closes every connection that waits for a request (TearDown joins the server).
}

TEST_F(HttpsTest, AHeaderSentByteByByteIsCutAtItsDeadline) {
  TearDown();
  transport.headerTimeout = std::chrono::milliseconds(300);
  SetUp();
  RawClient slow(port);
  ASSERT_TRUE(slow.send("POST /wp-content/plugins/tgdb/deviceInfo.php HTTP/1.1\r\n"));
  int lines = 0;
  // One header line every 50 ms would last 10 s; the deadline closes the connection long before.
  while (lines < 200 && !slow.readableWithin(50)) {
    if (!slow.send("X-Slow: " + std::to_string(lines) + "\r\n")) break;
    ++lines;
  }
  EXPECT_LT(lines, 100);
  EXPECT_FALSE(slow.receive());
}

TEST_F(HttpsTest, OversizedBodiesAreRefusedBeforeTheyAreReadAndMemoryStaysFlat) {
  const std::string declared = "Content-Length: " + std::to_string(40 * 1024 * 1024) + "\r\n";
  // Warm up: the first connection's TLS and parser state.
  {
    RawClient client(port);
    ASSERT_TRUE(client.send(requestHead("POST", tep::kPCMonitorInfo, declared)));
    ASSERT_TRUE(client.receive());
  }
  const std::size_t before = residentBytes();
  for (int round = 0; round < 10; ++round) {
    // A declared length beyond the endpoint's cap: the answer comes without a byte of body.
    RawClient device(port);
    ASSERT_TRUE(device.send(requestHead("POST", tep::kPCMonitorInfo, declared)));
    const auto tooLarge = device.receive();
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->result_int(), 413);
    EXPECT_EQ(json::parse(tooLarge->body())["PCMonitorInfo"][0]["errorMessage"],
              "request too large");

    // A release upload within the upload cap is refused on its token, also before its body.
    RawClient upload(port);
    ASSERT_TRUE(upload.send(requestHead("POST", "/api/releases", declared)));
    const auto unauthorized = upload.receive();
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->result_int(), 401);

    // A chunked body is cut once it passes the cap.
    RawClient chunked(port);
    ASSERT_TRUE(
        chunked.send(requestHead("POST", tep::kDeviceInfo, "Transfer-Encoding: chunked\r\n")));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    for (int sent = 0; sent < 16 && chunked.send(chunk); ++sent) {
    }
    const auto cut = chunked.receive();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->result_int(), 413);
  }
  // Ten declared 40 MiB bodies taken in (or room reserved for them) would be 400 MiB; what the
  // connections themselves cost stays far below that: 24 MiB, or 160 MiB where the address
  // sanitizer keeps freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kGrowth = 160 * 1024 * 1024;
#else
  constexpr std::size_t kGrowth = 24 * 1024 * 1024;
#endif
  EXPECT_LT(residentBytes(), before + kGrowth);
}

TEST_F(HttpsTest, ATransferEncodingOtherThanChunkedAloneIsRefusedAndNothingHiddenInItRuns) {
  // A request hidden where a body would be: it must never be answered.
  const std::string hidden = requestHead("GET", std::string(tep::kUpdateSignature));
  const std::string body = R"({"uuid":"MAC-1"})" + hidden;
  const std::string counted = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const char* codings[] = {
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
      "Transfer-Encoding: \r\n",
  };
  for (const char* coding : codings) {
    RawClient client(port);
    ASSERT_TRUE(client.send(requestHead("POST", tep::kDeviceInfo, coding) + body));
    const auto answer = client.receive();
    ASSERT_TRUE(answer) << coding;
    EXPECT_EQ(answer->result_int(), 400) << coding;
    EXPECT_FALSE(answer->keep_alive()) << coding;
    EXPECT_FALSE(client.receive()) << coding << ": a second answer came";
  }
  EXPECT_EQ(logText().find(std::string(tep::kUpdateSignature)), std::string::npos) << logText();

  // "chunked" alone, in any case, is a body; so is a counted one.
  for (const std::string& framing : {std::string("Transfer-Encoding: Chunked\r\n"),
                                     std::string("Transfer-Encoding:  chunked \r\n")}) {
    RawClient client(port);
    const std::string json = R"({"uuid":"MAC-1"})";
    ASSERT_TRUE(client.send(requestHead("POST", tep::kDeviceInfo, framing) + "10\r\n" + json +
                            "\r\n0\r\n\r\n"));
    const auto answer = client.receive();
    ASSERT_TRUE(answer) << framing;
    EXPECT_EQ(answer->result_int(), 404) << framing;  // "not registered": the body was read
  }
  RawClient plain(port);
  ASSERT_TRUE(plain.send(requestHead("POST", tep::kDeviceInfo, counted) + body));
  const auto answer = plain.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 400);  // the hidden request is part of a body that is no JSON

  // A folded header line is refused whatever it holds, and however its bytes arrive: the parser
  // would join a folded Transfer-Encoding into "chunked", which a proxy in front may not.
  const std::string chunked = "10\r\n" + std::string(R"({"uuid":"MAC-1"})") + "\r\n0\r\n\r\n";
  struct Folded {
    const char* what;
    std::string head;
    bool byteByByte;
  };
  const Folded folds[] = {
      {"Transfer-Encoding folded", "Transfer-Encoding:\r\n chunked\r\n", false},
      {"with a tab", "Transfer-Encoding:\r\n\tchunked\r\n", false},
      {"sent byte by byte", "Transfer-Encoding:\r\n chunked\r\n", true},
      {"another field folded", "Transfer-Encoding: chunked\r\nX-Note: a\r\n b\r\n", false},
  };
  for (const Folded& fold : folds) {
    RawClient client(port);
    const std::string request = requestHead("POST", tep::kDeviceInfo, fold.head) + chunked;
    if (fold.byteByByte) {
      for (const char c : request) ASSERT_TRUE(client.send(std::string(1, c))) << fold.what;
    } else {
      ASSERT_TRUE(client.send(request)) << fold.what;
    }
    const auto refused = client.receive();
    ASSERT_TRUE(refused) << fold.what;
    EXPECT_EQ(refused->result_int(), 400) << fold.what;
    EXPECT_FALSE(refused->keep_alive()) << fold.what;
  }
  // A body may hold what looks like a folded line.
  RawClient bodyFold(port);
  const std::string folded = "{\r\n \"uuid\":\"MAC-1\"}";
  ASSERT_TRUE(
      bodyFold.send(requestHead("POST", tep::kDeviceInfo,
                                "Content-Length: " + std::to_string(folded.size()) + "\r\n") +
                    folded));
  const auto read = bodyFold.receive();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->result_int(), 404);  // "not registered": the body was read
}

TEST_F(HttpsTest, ManyOrLongHeaderLinesAreRefused) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "X-Field-" + std::to_string(i) + ": v\r\n";
  const std::string longLine = "X-Long: " + std::string(32 * 1024, 'a') + "\r\n";
  for (const std::string& extra : {many, longLine}) {
    RawClient client(port);
    ASSERT_TRUE(client.send(requestHead("GET", "/", extra)));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 431);
  }
}

TEST_F(HttpsTest, ConnectionsBeyondTheCapAreAnswered503) {
  TearDown();
  transport.maxConnections = 3;
  SetUp();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(port));
  {
    RawClient extra(port);
    ASSERT_TRUE(extra.send(requestHead("GET", "/")));
    const auto busy = extra.receive();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->result_int(), 503);
    EXPECT_FALSE(busy->keep_alive());
  }
  held.pop_back();
  // Once the server has seen a connection go, a new client is served.
  for (int i = 0; i < 5000 && server->connections() >= 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RawClient next(port);
  ASSERT_TRUE(next.send(requestHead("GET", "/")));
  const auto page = next.receive();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
}

// The tgservice program itself, started with a low limit of open files.
class TightFileLimitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Starts tgservice with the soft and hard limits of open files; returns its port, or 0.
  int start(rlim_t soft, rlim_t hard) {
    std::filesystem::create_directories(folder);
    const std::string db = (folder / "service.db").string();
    const std::string cert = certificate.certFile();
    const std::string key = certificate.keyFile();
    pid = fork();
    if (pid == 0) {
      const rlimit limit{soft, hard};
      setrlimit(RLIMIT_NOFILE, &limit);
      const int out = ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl(TGSERVICE_PATH, TGSERVICE_PATH, "--db", db.c_str(), "--cert", cert.c_str(), "--key",
            key.c_str(), "--port", "0", nullptr);
      _exit(127);
    }
    // The program prints its port once it listens; a busy machine may take a while.
    const std::regex listening(R"(tgservice listening on https://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 600; ++i) {
      std::smatch match;
      const std::string text = log();
      if (std::regex_search(text, match, listening)) return std::stoi(match[1]);
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

  std::string logFile() const { return (folder / "log").string(); }
  std::string log() const {
    std::ifstream in(logFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  tg::testing::ThrowawayCertificate certificate;
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tgservice-files-" + std::to_string(getpid()));
  pid_t pid = 0;
};

TEST_F(TightFileLimitTest, TheCapFitsTheRaisedLimitSoThatANewClientGets503) {
  ASSERT_TRUE(certificate.ok());
  // The soft limit is raised to the hard one; 10,000 connections do not fit into 200 files.
  const int port = start(100, 200);
  ASSERT_GT(port, 0) << log();
  const std::size_t fitting = connectionsWithin(200, 68);  // the reserve with 4 pool connections
  EXPECT_NE(log().find("tgservice: warning: --max-connections lowered from 10000 to " +
                       std::to_string(fitting) + " to fit the open-file limit of 200"),
            std::string::npos)
      << log();

  // More connections than the cap, and together more than the process's files would allow
  // without the cap: a new client is still answered, with 503.
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < fitting + 20; ++i) {
    held.push_back(std::make_unique<RawClient>(port, false));
  }
  RawClient extra(port);
  ASSERT_TRUE(extra.send(requestHead("GET", "/")));
  const auto busy = extra.receive();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result_int(), 503);
}

TEST(FileLimits, TheCapLeavesRoomForRefusalsAndTheReserve) {
  struct Case {
    std::size_t files;
    std::size_t reserved;
  };
  for (const Case c : {Case{1024, 68}, Case{200, 68}, Case{20000, 68}, Case{1048576, 80}}) {
    const std::size_t cap = connectionsWithin(c.files, c.reserved);
    // The connections, those answered 503 beyond them (a tenth and 64) and the reserve fit.
    EXPECT_LE(cap + cap / 10 + 64 + c.reserved, c.files) << c.files;
    EXPECT_GE(cap, (c.files - c.reserved - 64) * 9 / 10) << c.files;  // and no more is wasted
  }
  EXPECT_EQ(connectionsWithin(100, 68), 1u);  // too few files: one connection still
}

TEST_F(HttpsTest, OneAddressBeyondItsCapIsAnswered503AndOthersAreServed) {
  TearDown();
  transport.maxConnectionsPerAddress = 3;
  transport.helloTimeout = std::chrono::seconds(60);  // the held connections never speak
  SetUp();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(port, false));
  {
    RawClient extra(port);
    ASSERT_TRUE(extra.send(postRequest(tep::kDeviceInfo, R"({"uuid":"MAC-1"})")));
    const auto busy = extra.receive();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->result_int(), 503);
  }
  // Another address is served while the first one is at its cap.
  RawClient other(port, true, "127.0.0.2");
  ASSERT_TRUE(other.send(requestHead("GET", "/")));
  const auto page = other.receive();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
  // Once one of the address's connections has gone, it is served again.
  held.pop_back();
  for (int i = 0; i < 5000 && server->connections() > 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RawClient again(port);
  ASSERT_TRUE(again.send(requestHead("GET", "/")));
  const auto served = again.receive();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200);
}

// A home's Mac and parent share one network address with the child, who holds connections
// from it beyond the address's share (kept low here: 3).
class SharedAddressTest : public HttpsTest {
 protected:
  SharedAddressTest() { transport.maxConnectionsPerAddress = 3; }

  void SetUp() override {
    HttpsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    parent = f.registerParent("anna@example.org", "right");
    key.emplace(std::move(*tg::testing::TestDeviceKey::generate()));
    ProofHeaders binding;
    binding.deviceKey = key->publicKeyHex();
    const json registration{{"userId", parent.userId},     {"uuid", "MAC-1"},
                            {"accessToken", parent.token}, {"childName", "Ben"},
                            {"deviceName", "Mac of Ben"},  {"timezone", "Etc/UTC"}};
    const json bound = ServiceFixture::body(
        f.service->handle("POST", tep::kUpdateDeviceInfo, registration.dump(), "", "", binding));
    ASSERT_EQ(bound.value("status", ""), "success") << bound.dump();
    dbID = bound["data"]["dbID"];
  }

  // The child's connections from the address, shaken hands and silent.
  void hold(int count) {
    for (int i = 0; i < count; ++i) held.push_back(std::make_unique<RawClient>(port));
  }

  std::string policyRequest() const { return json{{"uuid", "MAC-1"}}.dump(); }
  std::string usageReport() const {
    return json{{"userId", parent.userId}, {"dbID", dbID}, {"lastUsed", f.clock.now()}}.dump();
  }
  // The header lines of Wardend's signature over the request, by the key (the Mac's own unless
  // given).
  std::string signature(std::string_view path, const std::string& body,
                        const tg::DeviceSigner* by = nullptr) const {
    const std::int64_t at = f.clock.now();
    return "X-TG-Time: " + std::to_string(at) +
           "\r\nX-TG-Signature: " + (by != nullptr ? *by : *key).sign("POST", path, at, body) +
           "\r\n";
  }
  std::string sessionLines(const ProofSession& session, std::uint64_t number, std::string_view path,
                           const std::string& body) const {
    const std::int64_t at = f.clock.now();
    return "X-TG-Time: " + std::to_string(at) + "\r\nX-TG-Session: " + session.name + " " +
           std::to_string(number) +
           "\r\nX-TG-Session-Proof: " + sessionProof(session, number, "POST", path, at, body) +
           "\r\n";
  }

  // The request on a new connection from the address; the answer, or absent.
  std::optional<http::response<http::string_body>> once(const std::string& request) {
    RawClient client(port);
    if (!client.send(request)) return std::nullopt;
    return client.receive();
  }

  // What the parent sees of the Mac.
  json device() {
    return ServiceFixture::body(
        f.api("GET", "/api/devices/" + std::to_string(dbID), parent.token))["data"];
  }

  Parent parent;
  std::optional<tg::DeviceSigner> key;
  std::int64_t dbID = 0;
  std::vector<std::unique_ptr<RawClient>> held;
};

TEST_F(SharedAddressTest, TheMacAndTheParentAreServedBeyondTheShareOthersHold) {
  hold(5);
  const std::string policyPath(tep::kPCMonitorInfo);

  // The Mac's policy request and usage report, signed, on a connection beyond the share: served,
  // and the connection is kept for the next report.
  RawClient mac(port);
  ASSERT_TRUE(
      mac.send(postRequest(policyPath, policyRequest(), signature(policyPath, policyRequest()))));
  auto answer = mac.receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  EXPECT_EQ(json::parse(answer->body())["PCMonitorInfo"][0]["status"], "success");
  EXPECT_TRUE(answer->keep_alive());
  f.clock.advance(10);
  const std::string report = usageReport();
  ASSERT_TRUE(mac.send(postRequest(policyPath, report, signature(policyPath, report))));
  answer = mac.receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  EXPECT_EQ(json::parse(answer->body())["validateScreenTime"][0]["status"], "success");
  EXPECT_EQ(device()["lastReport"], f.clock.now());

  // Within a proof session, each request on a new connection beyond the share.
  f.clock.advance(10);
  const std::string asking = usageReport();
  answer = once(
      postRequest(policyPath, asking, signature(policyPath, asking) + "X-TG-Session: new\r\n"));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  const auto session = key->joinSession(std::string((*answer)["X-TG-Session-Offer"]));
  ASSERT_TRUE(session);
  f.clock.advance(10);
  const std::string inSession = usageReport();
  answer =
      once(postRequest(policyPath, inSession, sessionLines(*session, 1, policyPath, inSession)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200) << answer->body();
  // The three reports counted the two stretches between them.
  EXPECT_EQ(device()["usage"]["usedSeconds"], 20);

  // The parent page's files, each answered and its connection closed like a refused one.
  for (const char* file : {"/", "/parent.js", "/parent.css"}) {
    answer = once(requestHead("GET", file));
    ASSERT_TRUE(answer) << file;
    EXPECT_EQ(answer->result_int(), 200) << file;
    EXPECT_FALSE(answer->keep_alive()) << file;
  }
  // The parent signs in, and the page's calls with the token are served on a kept connection.
  answer = once(postRequest("/api/login", R"({"email":"anna@example.org","password":"right"})"));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  const std::string token = json::parse(answer->body())["data"]["accessToken"];
  RawClient page(port);
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(
        page.send(requestHead("GET", "/api/devices", "Authorization: Bearer " + token + "\r\n")));
    answer = page.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->result_int(), 200) << answer->body();
    EXPECT_EQ(json::parse(answer->body())["data"][0]["id"], dbID);
    EXPECT_TRUE(answer->keep_alive());
  }
}

TEST_F(SharedAddressTest, UnprovenAndFalselyProvenRequestsBeyondTheShareAreRefusedAndDoNothing) {
  hold(5);
  const std::string policyPath(tep::kPCMonitorInfo);
  // A session of the Mac's own, for a proof forged within it.
  const std::string asking = policyRequest();
  const auto opened = once(
      postRequest(policyPath, asking, signature(policyPath, asking) + "X-TG-Session: new\r\n"));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->result_int(), 200) << opened->body();
  auto session = key->joinSession(std::string((*opened)["X-TG-Session-Offer"]));
  ASSERT_TRUE(session);
  const json before = device();

  f.clock.advance(30);
  const std::string report = usageReport();
  auto stranger = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(stranger);
  // The session's proof made over another body.
  const std::string sessionForged = sessionLines(*session, 1, policyPath, report + " ");
  const std::string replayed = signature(policyPath, report);
  ASSERT_EQ(once(postRequest(policyPath, report, replayed))->result_int(), 200);
  const json afterOne = device();

  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"a request of the setup application", postRequest(tep::kDeviceInfo, R"({"uuid":"MAC-1"})")},
      {"an unsigned usage report", postRequest(policyPath, report)},
      {"signed by another key",
       postRequest(policyPath, report, signature(policyPath, report, &*stranger))},
      {"a signature sent again", postRequest(policyPath, report, replayed)},
      {"a session proof over another body", postRequest(policyPath, report, sessionForged)},
      {"the signature of a policy request on a usage report",
       postRequest(policyPath, report, signature(policyPath, policyRequest()))},
      {"a parent API call without a token", requestHead("GET", "/api/devices")},
      {"a made-up token", requestHead("GET", "/api/devices", "Authorization: Bearer 1234abcd\r\n")},
      {"a device removal with a made-up token",
       requestHead("DELETE", "/api/devices/" + std::to_string(dbID),
                   "Authorization: Bearer 1234abcd\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 503) << answer->body();
    EXPECT_FALSE(answer->keep_alive());
    EXPECT_FALSE(client.receive()) << "the connection was kept";
  }
  // Nothing counted, nothing recorded in the Mac's name, the Mac still there.
  json after = device();
  EXPECT_EQ(after["usage"], afterOne["usage"]);
  EXPECT_EQ(after["lastReport"], afterOne["lastReport"]);
  EXPECT_TRUE(after["proof"]["refused"].empty()) << after["proof"].dump();
  EXPECT_NE(afterOne["lastReport"], before["lastReport"]);
}

TEST_F(SharedAddressTest, AProvenConnectionLeavesItsPlaceInTheShareToOthers) {
  // The Mac's kept connection takes the last place of the share until its first report proves it.
  hold(2);
  const std::string policyPath(tep::kPCMonitorInfo);
  RawClient mac(port);
  ASSERT_TRUE(
      mac.send(postRequest(policyPath, policyRequest(), signature(policyPath, policyRequest()))));
  const auto answer = mac.receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200) << answer->body();
  // Two unproven connections are held with the Mac's: another one is within the share.
  const auto served = once(postRequest(tep::kDeviceInfo, R"({"uuid":"MAC-1"})"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200) << served->body();
}

// Few places for waiting and for shaking hands, and one of each for each address group, with
// deadlines far beyond the test.
class HandshakeAdmissionTest : public HttpsTest {
 protected:
  HandshakeAdmissionTest() {
    transport.helloTimeout = std::chrono::seconds(60);
    transport.headerTimeout = std::chrono::seconds(60);
    transport.maxWaitingHandshakes = 2;
    transport.maxWaitingHandshakesPerAddress = 1;
    transport.maxHandshakes = 2;
    transport.maxHandshakesPerAddress = 1;
  }

  // One request on a new connection from the address, in a thread of its own; the status of its
  // answer, or 0. The handshake waits until the server accepts the connection.
  std::future<int> requestFrom(const char* from) const {
    return std::async(std::launch::async, [port = port, from]() -> int {
      RawClient client(port, true, from);
      if (!client.send(requestHead("GET", "/"))) return 0;
      const auto answer = client.receive();
      return answer ? static_cast<int>(answer->result_int()) : 0;
    });
  }

  // The status the request gets within 30 seconds; a request still waiting then is cut off by
  // stopping the server, so that the test ends.
  int answeredWithin30Seconds(std::future<int>& request) {
    if (request.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      server->stop();
      return -1;
    }
    return request.get();
  }

  bool openConnectionsReach(std::size_t count) const {
    for (int i = 0; i < 10000 && server->connections() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server->connections() >= count;
  }
};

// The first bytes of a TLS record carrying a handshake: the server reads them and waits for the
// rest of the client's hello.
constexpr std::string_view kHelloBegun = "\x16\x03\x01";

TEST_F(HandshakeAdmissionTest, WhileEveryPlaceOfAKindIsHeldANewConnectionWaitsInTheBacklog) {
  // Two address groups each begin a connection: silent ones hold both places for waiting,
  // connections whose hello has begun both places for shaking hands.
  for (const bool helloBegun : {false, true}) {
    SCOPED_TRACE(helloBegun ? "handshakes begun" : "silent");
    auto first = std::make_unique<RawClient>(port, false, "127.0.1.1");
    auto second = std::make_unique<RawClient>(port, false, "127.0.2.1");
    std::unique_ptr<RawClient> third;
    if (helloBegun) {
      ASSERT_TRUE(first->sendPlain(kHelloBegun));
      ASSERT_TRUE(second->sendPlain(kHelloBegun));
      ASSERT_TRUE(openConnectionsReach(2));
      // Accepting may have gone on while they waited for their first bytes: a connection it had
      // begun to accept then is let in still (a silent one here, waiting beside them); the next
      // one waits.
      third = std::make_unique<RawClient>(port, false, "127.0.4.1");
    }
    ASSERT_TRUE(openConnectionsReach(2));
    std::future<int> waiting = requestFrom("127.0.3.1");
    // Not accepted meanwhile: had it been, its handshake would be answered at once.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_LE(server->connections(), helloBegun ? 3u : 2u);
    // A place comes free: the waiting connection is accepted, shakes hands and is served.
    first.reset();
    EXPECT_EQ(answeredWithin30Seconds(waiting), 200);
    second.reset();
    third.reset();
    for (int i = 0; i < 5000 && server->connections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

TEST_F(HandshakeAdmissionTest, OneNetworkThatNeverShakesHandsCannotHoldTheDoorShut) {
  // Ten connections from ten addresses of one /24 network begin their handshake and never end
  // it: one holds a place, the others shake hands beside it (each under its own deadline).
  std::vector<std::unique_ptr<RawClient>> stalled;
  std::vector<std::string> addresses;
  for (int i = 1; i <= 10; ++i) addresses.push_back("127.0.1." + std::to_string(i));
  for (const auto& address : addresses) {
    stalled.push_back(std::make_unique<RawClient>(port, false, address.c_str()));
    ASSERT_TRUE(stalled.back()->sendPlain(kHelloBegun));
  }
  ASSERT_TRUE(openConnectionsReach(10)) << server->connections() << " accepted";
  // Others are served, and so is the network itself.
  std::future<int> other = requestFrom("127.0.2.1");
  EXPECT_EQ(answeredWithin30Seconds(other), 200);
  std::future<int> same = requestFrom("127.0.1.11");
  EXPECT_EQ(answeredWithin30Seconds(same), 200);
}

TEST_F(HandshakeAdmissionTest, SilentConnectionsFromAFewNetworksNeverHoldUpANewClient) {
  // Far more places for waiting than for shaking hands: silent connections from four networks,
  // each beyond its share of both kinds, wait beside them, and a new client shakes hands at
  // once, long before any of their deadlines.
  TearDown();
  transport.maxWaitingHandshakes = 64;
  transport.maxWaitingHandshakesPerAddress = 4;
  SetUp();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int network = 1; network <= 4; ++network) {
    const std::string from = "127.0." + std::to_string(network) + ".1";
    for (int i = 0; i < 10; ++i) {
      silent.push_back(std::make_unique<RawClient>(port, false, from.c_str()));
    }
  }
  ASSERT_TRUE(openConnectionsReach(40)) << server->connections() << " accepted";
  std::future<int> other = requestFrom("127.0.5.1");
  EXPECT_EQ(answeredWithin30Seconds(other), 200);
}

TEST_F(HttpsTest, ASilentConnectionGivesUpItsPlaceAtItsHelloDeadlineWhenPlacesRunShort) {
  // The one place for waiting is held by a connection that says nothing: it is closed at its
  // hello deadline, long before the header deadline, and the next client gets the place.
  TearDown();
  transport.helloTimeout = std::chrono::milliseconds(200);
  transport.headerTimeout = std::chrono::seconds(60);
  transport.maxWaitingHandshakes = 1;
  SetUp();
  {
    RawClient silent(port, false);
    ASSERT_TRUE(silent.readableWithin(5000));
    char byte = 0;
    EXPECT_EQ(::recv(silent.nativeHandle(), &byte, 1, 0), 0);
    RawClient prompt(port);
    ASSERT_TRUE(prompt.send(requestHead("GET", "/")));
    const auto page = prompt.receive();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->result_int(), 200);
  }
  // With room for it, a slow client keeps its place beyond the hello deadline and is served.
  TearDown();
  transport.maxWaitingHandshakes = 64;
  SetUp();
  RawClient slow(port, false);
  EXPECT_FALSE(slow.readableWithin(600));
  slow.shakeHands();
  ASSERT_TRUE(slow.send(requestHead("GET", "/")));
  const auto page = slow.receive();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
}

TEST(AddressGroups, IPv6IsCountedByItsNetworkAndMappedIPv4ByItsAddress) {
  const auto group = [](const char* text) { return addressGroup(asio::ip::make_address(text)); };
  EXPECT_EQ(group("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(group("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(group("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(group("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_NE(group("2001:db8:1:3::1"), group("2001:db8:1:2::1"));
  // Places for handshakes are shared by a network: an IPv4 /24, an IPv6 /64.
  const auto places = [](const char* text) { return handshakeGroup(asio::ip::make_address(text)); };
  EXPECT_EQ(places("192.0.2.7"), "192.0.2.0/24");
  EXPECT_EQ(places("::ffff:192.0.2.200"), "192.0.2.0/24");
  EXPECT_NE(places("192.0.3.7"), places("192.0.2.7"));
  EXPECT_EQ(places("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
}

TEST_F(HttpsTest, AMacIsAnsweredWhileLoginsWaitForTheirPasswordHashes) {
  TearDown();
  // Every login of the flood reaches the queue, though all come from one address for one account.
  transport.maxPasswordQueuePerAddress = 64;
  transport.maxPasswordQueuePerAccount = 64;
  SetUp();
  f.registerParent("anna@example.org", "right");
  const std::string login = json{{"email", "anna@example.org"}, {"password", "right"}}.dump();
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(login.size()) + "\r\n\r\n";
  // Far more logins than hashes computed at once: they queue for seconds.
  constexpr int kLogins = 24;
  std::vector<std::unique_ptr<RawClient>> logins;
  for (int i = 0; i < kLogins; ++i) {
    logins.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(logins.back()->send(head + login));
  }
  RawClient mac(port);
  const std::string report = R"({"uuid":"MAC-1"})";
  ASSERT_TRUE(mac.send(requestHead("POST", tep::kDeviceInfo,
                                   "Content-Length: " + std::to_string(report.size()) + "\r\n") +
                       report));
  const auto answer = mac.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 404);  // "not registered"
  // The Mac did not wait behind the hashes: most logins are still unanswered (the log has a
  // line for each answer).
  const std::string answered = logText();
  int loginsAnswered = 0;
  for (std::size_t at = answered.find("POST /api/login "); at != std::string::npos;
       at = answered.find("POST /api/login ", at + 1)) {
    ++loginsAnswered;
  }
  EXPECT_LE(loginsAnswered, kLogins / 2) << answered;
  // Every login is answered in the end.
  for (auto& client : logins) {
    const auto loggedIn = client->receive();
    ASSERT_TRUE(loggedIn);
    EXPECT_EQ(loggedIn->result_int(), 200);
  }
}

// Before the password queue, and without a hash: a sender beyond its address's or account's
// share of the queue is refused at once, and beyond the places open to everyone only a browser
// or setup application with the account's device cookie gets one of the places kept for it.
TEST_F(HttpsTest, LoginsAreRefusedBeforeTheQueueAndDevicesWithACookieKeepTheirPlaces) {
  struct Case {
    const char* what;
    std::size_t perAddress;
    std::size_t perAccount;
    std::size_t reserved;
    int withoutCookie;
  };
  const Case cases[] = {
      {"the address holds its share", 0, 4, 16, 429},
      {"the account holds its share", 4, 0, 16, 429},
      {"every place open to all is held", 4, 4, 64, 503},
      {"room for all", 4, 4, 16, 200},
  };
  f.registerParent("anna@example.org", "right");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    transport.maxPasswordQueuePerAddress = c.perAddress;
    transport.maxPasswordQueuePerAccount = c.perAccount;
    transport.reservedPasswordPlaces = c.reserved;
    SetUp();
    const std::string body = json{{"email", "anna@example.org"}, {"password", "right"}}.dump();
    // The browser logged in before (straight to the service) and holds its cookie.
    const Reply before = f.service->handle("POST", "/api/login", body, "", "127.0.0.1");
    ASSERT_EQ(before.status, 200);
    const std::string cookie = cookieValue(before.header("Set-Cookie"), kDeviceCookieName);
    ASSERT_FALSE(cookie.empty());
    const auto login = [&](const std::string& extra) {
      RawClient client(port);
      EXPECT_TRUE(client.send(postRequest("/api/login", body, extra)));
      const auto answer = client.receive();
      return answer ? static_cast<int>(answer->result_int()) : 0;
    };
    EXPECT_EQ(login(""), c.withoutCookie);
    EXPECT_EQ(
        login("Cookie: theme=dark; " + std::string(kDeviceCookieName) + "=" + cookie + "\r\n"),
        200);
    EXPECT_EQ(login("Cookie: " + std::string(kDeviceCookieName) + "=" + cookie + "x\r\n"),
              c.withoutCookie)
        << "a forged cookie";
  }
}

// Whether a client limited to one protocol version (and, below TLS 1.3, to the suites) completes
// a handshake with the service.
bool handshakes(int port, int version, const char* suites) {
  asio::io_context io;
  ssl::context context{ssl::context::tls_client};
  SSL_CTX* native = context.native_handle();
  // The client side allows whatever the case asks for, old versions included.
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_min_proto_version(native, version);
  SSL_CTX_set_max_proto_version(native, version);
  if (suites != nullptr) SSL_CTX_set_cipher_list(native, suites);
  ssl::stream<tcp::socket> stream{io, context};
  beast::error_code ec;
  stream.next_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return false;
  stream.handshake(ssl::stream_base::client, ec);
  return !ec;
}

TEST_F(HttpsTest, OnlyTls13AndForwardSecretAeadSuitesOfTls12AreSpoken) {
  struct Case {
    const char* what;
    int version;
    const char* suites;
    bool spoken;
  };
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
      {"TLS 1.2 ECDHE AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 ECDHE AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"TLS 1.2 ECDHE ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.2 CBC with SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {"TLS 1.2 CBC with SHA-256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      {"TLS 1.2 without ECDHE", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {"TLS 1.1", TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", false},
      {"TLS 1.0", TLS1_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handshakes(port, c.version, c.suites), c.spoken) << c.what;
  }
}

}  // namespace
}  // namespace tg::service::testing
