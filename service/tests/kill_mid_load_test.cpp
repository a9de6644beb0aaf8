// tgservice killed while Macs report without pause: every report it acknowledged is in the store
// afterwards, on SQLite and on PostgreSQL. Each Mac's report carries a moment of use one second
// after its last one, so every counted report adds one second to the day's use; the answer says
// the use so far, and the store must hold at least the last use each Mac was answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/endpoints.h"
#include "common/testing/tls_certificate.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

using json = nlohmann::json;
using nlohmann::literals::operator""_json_pointer;

constexpr int kMacs = 12;

ServiceOptions manyMacs() {
  ServiceOptions options;
  options.maxDevices = kMacs;
  return options;
}

class KillMidLoadTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (!f.ready()) GTEST_SKIP() << f.skipReason;
    // Reports still being written when the service dies must fail, not end this test.
    std::signal(SIGPIPE, SIG_IGN);
    folder = f.folder.empty() ? std::filesystem::temp_directory_path() /
                                    ("tgservice-kill-" + std::to_string(getpid()))
                              : f.folder;
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (f.folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }

  // Starts tgservice on the fixture's store; its port, or 0. Its clock starts where the
  // fixture's does and runs 5,000 seconds a second, ahead of the Macs' moments of use.
  int start() {
    const std::string db = f.kind == StoreKind::Postgres ? f.dbUrl : f.dbFile.string();
    const std::string cert = certificate.certFile();
    const std::string key = certificate.keyFile();
    const std::string clockStart = std::to_string(kStartTime);
    const std::string devices = std::to_string(kMacs);
    const std::string log = (folder / "tgservice.log").string();
    pid = fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl(TGSERVICE_PATH, TGSERVICE_PATH, "--db", db.c_str(), "--cert", cert.c_str(), "--key",
            key.c_str(), "--port", "0", "--time-scale", "0.0002", "--clock-start",
            clockStart.c_str(), "--max-devices", devices.c_str(), nullptr);
      _exit(127);
    }
    const std::regex listening(R"(tgservice listening on https://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      const std::string seen = text.str();
      std::smatch match;
      if (std::regex_search(seen, match, listening)) return std::stoi(match[1]);
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

  ServiceFixture f{manyMacs(), GetParam()};
  tg::testing::ThrowawayCertificate certificate;
  std::filesystem::path folder;
  pid_t pid = 0;
};

TEST_P(KillMidLoadTest, EveryAcknowledgedReportIsInTheStore) {
  const Parent parent = f.registerParent("kill@example.org");
  std::vector<std::int64_t> macs;
  for (int i = 0; i < kMacs; ++i)
    macs.push_back(f.addDevice(parent, "KILL-MAC-" + std::to_string(i)));
  const int port = start();
  ASSERT_GT(port, 0) << "tgservice did not start";

  // Each Mac reports on its own kept connection until its connection fails.
  std::vector<std::int64_t> acknowledged(kMacs, -1);  // the use the last answer said
  std::atomic<int> answered{0};
  std::vector<std::thread> reporting;
  for (int m = 0; m < kMacs; ++m) {
    reporting.emplace_back([&, m] {
      httplib::SSLClient client("127.0.0.1", port);
      client.enable_server_certificate_verification(false);
      client.set_keep_alive(true);
      for (std::int64_t moment = kStartTime + 1;; ++moment) {
        const json report{{"userId", parent.userId}, {"dbID", macs[m]}, {"lastUsed", moment}};
        const auto result = client.Post(std::string(tg::endpoints::kPCMonitorInfo), report.dump(),
                                        "application/json");
        if (!result || result->status != 200) return;
        const json answer = json::parse(result->body, nullptr, false);
        ASSERT_FALSE(answer.is_discarded());
        // {"validateScreenTime": [{"data": [{"usedSeconds": ...}], "status": "success"}]}
        const json used =
            answer.is_object()
                ? answer.value("/validateScreenTime/0/data/0/usedSeconds"_json_pointer, json())
                : json();
        if (!used.is_number_integer()) {
          ADD_FAILURE() << "an answer without the day's use: " << result->body;
          return;
        }
        acknowledged[m] = used.get<std::int64_t>();
        answered.fetch_add(1);
      }
    });
  }
  // Killed in the middle of it: once every Mac has been answered a good many times.
  for (int i = 0; i < 3000 && answered.load() < kMacs * 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  waitpid(pid, nullptr, 0);
  pid = 0;
  for (auto& thread : reporting) thread.join();
  ASSERT_GE(answered.load(), kMacs * 30) << "the Macs were not answered before the kill";

  for (int m = 0; m < kMacs; ++m) {
    SCOPED_TRACE("Mac " + std::to_string(m));
    ASSERT_GT(acknowledged[m], 0);
    const auto stored = f.query(
        "SELECT usage_day_seconds FROM devices WHERE id = ?1",
        [](Statement& row) { return row.integer(0); }, macs[m]);
    ASSERT_TRUE(stored.has_value());
    EXPECT_GE(*stored, acknowledged[m]);
  }
  // And the service started again goes on from there.
  ASSERT_GT(start(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, KillMidLoadTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

}  // namespace
}  // namespace tg::service::testing
