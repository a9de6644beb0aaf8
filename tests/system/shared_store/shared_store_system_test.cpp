// Several tgservice instances side by side on one PostgreSQL database, as behind a load
// balancer: Macs report to one instance and then the other, and the parent changes their
// policies on the instance the Macs did not use last. Every answer equals the answer one
// tgservice on its SQLite file gives to the same requests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/endpoints.h"
#include "common/testing/tls_certificate.h"
#include "service/testing/throwaway_postgres.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tep = tg::endpoints;
using json = nlohmann::json;

constexpr const char* kListening = "tgservice listening on https://127.0.0.1:";

// One tgservice process, ended by the destructor.
class Instance {
 public:
  Instance(const fs::path& log, const std::string& db,
           const tg::testing::ThrowawayCertificate& certificate)
      : log_(log) {
    std::vector<std::string> args = {TGSERVICE_PATH,
                                     "--db",
                                     db,
                                     "--cert",
                                     certificate.certFile(),
                                     "--key",
                                     certificate.keyFile(),
                                     "--port",
                                     "0",
                                     "--db-pool",
                                     "2"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Instance() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  // The port of the listening line, waiting up to 30 s for it; 0 when it did not come.
  int port() const {
    for (int i = 0; i < 600; ++i) {
      const std::string text = output();
      const auto at = text.find(kListening);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return std::stoi(text.substr(at + std::string(kListening).size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  std::string output() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path log_;
  pid_t pid_ = 0;
};

// A client of one instance.
class Client {
 public:
  Client(int port, const std::string& caFile) : client_("127.0.0.1", port) {
    client_.set_ca_cert_path(caFile.c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_read_timeout(15);
  }
  json call(const std::string& method, const std::string& path, const json& body,
            const std::string& token = "") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const auto result = method == "GET"
                            ? client_.Get(path, headers)
                            : client_.Post(path, headers, body.dump(), "application/json");
    if (!result) return nullptr;
    return json::parse(result->body, nullptr, false);
  }

 private:
  httplib::SSLClient client_;
};

// What must be equal across stores and instances: everything but ids and the moments of the
// requests themselves.
json comparable(json value) {
  if (value.is_object()) {
    for (const char* key : {"id", "user_id", "userId", "child_id", "childId", "dbID", "serverTime",
                            "mainSwitchOnOff", "accessToken", "lastReport"}) {
      value.erase(key);
    }
    for (auto& [key, member] : value.items()) member = comparable(member);
  } else if (value.is_array()) {
    for (auto& member : value) member = comparable(member);
  }
  return value;
}

// A zone in which the local time is near noon now, so no day ends during the test.
std::string noonZone() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int offset = 12 - utc.tm_hour;
  if (offset == 0) return "Etc/UTC";
  return offset > 0 ? "Etc/GMT-" + std::to_string(offset) : "Etc/GMT+" + std::to_string(-offset);
}

// The Macs, the parent and their records on one deployment (one instance or the pair).
struct Deployment {
  std::vector<int> ports;  // one, or the pair
  std::string token;
  std::int64_t userId = 0;
  std::vector<std::int64_t> devices;
};

constexpr int kMacs = 3;
constexpr int kRounds = 24;

const json kPolicyChanges[] = {
    {{"daily_allowance", 3}},
    {{"mainswitch_gaming", true}, {"break_after", 1}, {"mandatoryBreakDuration", 1}},
    {{"monitor_active", false}},
    {{"monitor_active", true}, {"daily_allowance", nullptr}},
    {{"screen_off_start", 1320}, {"screen_off_stop", 420}, {"mainswitch_youtube", true}},
};

class SharedStoreSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cluster().running()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster().reason();
    ASSERT_TRUE(certificate.ok());
    work = fs::temp_directory_path() / ("tg-shared-store-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const std::string url = cluster().createDatabase();
    ASSERT_FALSE(url.empty());
    reference = std::make_unique<Instance>(work / "reference.log",
                                           (work / "reference.sqlite").string(), certificate);
    first = std::make_unique<Instance>(work / "first.log", url, certificate);
    second = std::make_unique<Instance>(work / "second.log", url, certificate);
    single.ports = {reference->port()};
    pair.ports = {first->port(), second->port()};
    ASSERT_NE(single.ports[0], 0) << reference->output();
    ASSERT_NE(pair.ports[0], 0) << first->output();
    ASSERT_NE(pair.ports[1], 0) << second->output();
  }
  void TearDown() override {
    reference.reset();
    first.reset();
    second.reset();
    std::error_code ignored;
    if (!work.empty()) fs::remove_all(work, ignored);
  }
  static tg::service::testing::ThrowawayPostgres& cluster() {
    return tg::service::testing::ThrowawayPostgres::shared();
  }

  // The port of the deployment's instance for the turn: the pair alternates.
  static int port(const Deployment& d, int turn) { return d.ports[turn % d.ports.size()]; }
  json call(const Deployment& d, int turn, const std::string& method, const std::string& path,
            const json& body, const std::string& token = "") {
    Client client(port(d, turn), certificate.certFile());
    return client.call(method, path, body, token);
  }

  void setUp(Deployment& d, const std::string& zone) {
    const json account = call(d, 0, "POST", std::string(tep::kRegister),
                              {{"firstname", "Dana"},
                               {"lastname", "Lindqvist"},
                               {"email", "dana@example.org"},
                               {"password", "correct horse battery"}});
    ASSERT_EQ(account.value("status", ""), "success") << account.dump();
    d.userId = account["data"]["userId"];
    d.token = account["data"]["accessToken"];
    for (int m = 0; m < kMacs; ++m) {
      const json device = call(d, m, "POST", std::string(tep::kUpdateDeviceInfo),
                               {{"userId", d.userId},
                                {"uuid", "MAC-" + std::to_string(m)},
                                {"accessToken", d.token},
                                {"childName", "Child " + std::to_string(m)},
                                {"deviceName", "Mac " + std::to_string(m)},
                                {"timezone", zone}});
      ASSERT_EQ(device.value("status", ""), "success") << device.dump();
      d.devices.push_back(device["data"]["dbID"]);
    }
  }

  tg::testing::ThrowawayCertificate certificate;
  fs::path work;
  std::unique_ptr<Instance> reference;
  std::unique_ptr<Instance> first;
  std::unique_ptr<Instance> second;
  Deployment single;
  Deployment pair;
};

TEST_F(SharedStoreSystemTest, MacsAlternatingBetweenTwoInstancesGetTheAnswersOfOne) {
  const std::string zone = noonZone();
  setUp(single, zone);
  setUp(pair, zone);
  // The Macs report moments of the last hour, so the answers depend on the reports alone.
  const std::int64_t base = std::time(nullptr) - 3600;

  int compared = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each Mac reports to the instance of its turn, all at once on the pair.
    std::vector<json> pairAnswers(kMacs);
    std::vector<std::thread> macs;
    const auto report = [&](Deployment& d, int m) {
      return json{{"userId", d.userId}, {"dbID", d.devices[m]}, {"lastUsed", base + 11 * round}};
    };
    for (int m = 0; m < kMacs; ++m) {
      macs.emplace_back([&, m] {
        pairAnswers[m] =
            call(pair, round + m, "POST", std::string(tep::kPCMonitorInfo), report(pair, m));
      });
    }
    for (auto& mac : macs) mac.join();
    for (int m = 0; m < kMacs; ++m) {
      const json expected =
          call(single, 0, "POST", std::string(tep::kPCMonitorInfo), report(single, m));
      ASSERT_TRUE(expected.contains("validateScreenTime")) << expected.dump();
      EXPECT_EQ(comparable(pairAnswers[m]), comparable(expected))
          << "round " << round << ", Mac " << m;
      ++compared;
    }
    // A policy request of one Mac by its identity, on the other instance.
    const std::string uuid = "MAC-" + std::to_string(round % kMacs);
    EXPECT_EQ(
        comparable(
            call(pair, round + 1, "POST", std::string(tep::kPCMonitorInfo), {{"uuid", uuid}})),
        comparable(call(single, 0, "POST", std::string(tep::kPCMonitorInfo), {{"uuid", uuid}})))
        << "round " << round;

    // Now and then the parent changes a Mac's policy on the instance the Mac did not use.
    if (round % 4 == 1) {
      const int m = (round / 4) % kMacs;
      const json& change = kPolicyChanges[(round / 4) % std::size(kPolicyChanges)];
      const auto path = [&](const Deployment& d) {
        return "/api/devices/" + std::to_string(d.devices[m]) + "/policy";
      };
      const json onPair = call(pair, round + m + 1, "POST", path(pair), change, pair.token);
      const json onOne = call(single, 0, "POST", path(single), change, single.token);
      ASSERT_EQ(onOne.value("status", ""), "success") << onOne.dump();
      EXPECT_EQ(comparable(onPair), comparable(onOne)) << "round " << round;
    }
  }
  EXPECT_EQ(compared, kRounds * kMacs);

  // In the end the parent sees the same on both instances of the pair, and as on one instance
  // (the list in the order of the Macs: it is ordered by the random ids).
  const auto devices = [&](const Deployment& d, int turn) {
    json list = comparable(call(d, turn, "GET", "/api/devices", nullptr, d.token))["data"];
    std::sort(list.begin(), list.end(),
              [](const json& a, const json& b) { return a["uuid"] < b["uuid"]; });
    return list;
  };
  const json one = devices(single, 0);
  ASSERT_EQ(one.size(), static_cast<std::size_t>(kMacs));
  EXPECT_EQ(devices(pair, 0), one);
  EXPECT_EQ(devices(pair, 1), one);
}

}  // namespace
