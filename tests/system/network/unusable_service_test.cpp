// A service that is there and answers nothing usable. Wardend keeps the parent's policy (games
// blocked; later a bedtime that has begun as well); then the service is replaced, on its address
// and port, by a stand-in that answers every request with a proxy's 502 page, or refuses every
// request as unsigned (401, the service's own refusal), or takes every connection and never says
// a word. Wardend is started again, as after a reboot, and enforces the kept policy from its
// first pass, before it asks the service anything: a game running at the start is ended, and in
// bedtime the Mac is put to sleep. What the stand-in answers (or does not) changes nothing and
// does not end the daemon.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/system/network/network_fixtures.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tg::sim::testing::eventually;
using tg::system_test::after;
using tg::system_test::countOccurrences;
using tg::system_test::eventTimes;
using tg::system_test::kSleepScript;
using tg::system_test::realNow;

enum class Answer { BadGatewayPage, Refusal, Silence };

struct UnusableService {
  const char* name;
  Answer answer;
};

constexpr UnusableService kUnusableServices[] = {
    {"a proxy's 502 page", Answer::BadGatewayPage},
    {"a 401 refusal of every request", Answer::Refusal},
    {"a connection that is never answered", Answer::Silence},
};

constexpr const char* kBadGatewayPage =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
    "</body>\r\n</html>\r\n";
constexpr const char* kRefusal =
    R"({"PCMonitorInfo":[{"status":"failure","errorMessage":"request not signed by this Mac",)"
    R"("errorCode":401}]})";

// The stand-in on 127.0.0.1:`port`: an HTTPS server with the service's certificate that gives
// every request the same answer, or, for Silence, a socket that takes every connection and holds
// it without a byte (no TLS handshake either).
class StandIn {
 public:
  StandIn(Answer answer, int port, const tg::testing::ThrowawayCertificate& certificate) {
    if (answer == Answer::Silence) {
      listenSilently(port);
      return;
    }
    server_ = std::make_unique<httplib::SSLServer>(certificate.certFile().c_str(),
                                                   certificate.keyFile().c_str());
    const auto reply = [this, answer](const httplib::Request&, httplib::Response& response) {
      noteContact();
      if (answer == Answer::BadGatewayPage) {
        response.status = 502;
        response.set_content(kBadGatewayPage, "text/html");
      } else {
        response.status = 401;
        response.set_content(kRefusal, "application/json");
      }
    };
    server_->Post(".*", reply);
    server_->Get(".*", reply);
    listening_ = server_->bind_to_port("127.0.0.1", port);
    if (listening_) thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~StandIn() {
    stop_ = true;
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    for (const int held : held_) ::close(held);
    if (listener_ >= 0) ::close(listener_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool listening() const { return listening_; }
  // Requests answered, or connections taken and held, so far.
  std::size_t contacts() const { return contacts_.load(); }
  // The real moment of the first of them; 0 before it.
  double firstContact() const { return first_.load(); }

 private:
  void noteContact() {
    double none = 0;
    first_.compare_exchange_strong(none, realNow());
    ++contacts_;
  }

  void listenSilently(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      return;
    }
    listening_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        held_.push_back(connection);
        noteContact();
      }
    });
  }

  std::unique_ptr<httplib::SSLServer> server_;
  int listener_ = -1;
  std::vector<int> held_;  // only the accepting thread touches it until the end
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool listening_ = false;
  std::atomic<std::size_t> contacts_{0};
  std::atomic<double> first_{0};
};

// The service of OfflineScheduleTest's Mac replaced by a stand-in after the daemon kept its policy.
class UnusableServiceTest : public tg::system_test::OfflineScheduleTest {
 protected:
  void SetUp() override {
    OfflineScheduleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mac_->macsim("install Roblox com.roblox.RobloxPlayer");
  }

  // Starts Wardend on the Mac as after a reboot, with the child at the Mac and, when `withGame`,
  // Roblox started before it; `from` is where this start's lines begin in the daemon's log and
  // `at` the real moment of the start.
  void restart(bool withGame, std::size_t& from, double& at) {
    from = daemonLog().size();
    at = realNow();
    ASSERT_NO_FATAL_FAILURE(
        bootDaemon(std::string(withGame ? "macsim launch Roblox >/dev/null\n" : "") +
                       "while :; do macsim input >/dev/null 2>&1; sleep 0.1; done &\n",
                   {"TZ=" + zone_}));
  }

  // The daemon, with the service there, keeps the parent's policy with `key` at `value`; then the
  // Mac is switched off and the service stopped, its clock noted so that it can come back.
  void keepPolicyOnline(const std::string& key, const json& value) {
    std::size_t from = 0;
    double at = 0;
    ASSERT_NO_FATAL_FAILURE(restart(false, from, at));
    ASSERT_TRUE(eventually(
        [&] {
          const json kept = keptPolicy();
          return kept.is_object() && kept.value(key, json()) == value;
        },
        30))
        << keptPolicy().dump() << after(daemonLog(), from);
    ASSERT_NO_FATAL_FAILURE(powerOff());
    const double before = realNow();
    serviceTime_ = deviceView()["data"].value("serverTime", std::int64_t{0});
    serviceTimeAt_ = (before + realNow()) / 2;
    if (serviceAgain_) {
      ASSERT_EQ(::kill(serviceAgain_->pid(), SIGTERM), 0);
      ASSERT_TRUE(serviceAgain_->waitFor(10).has_value());
    } else {
      ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
      ASSERT_TRUE(service_->waitFor(10).has_value());
    }
  }

  // tgservice again, on its port and with its data, its clock going on from where it stopped.
  void serviceBack() {
    const fs::path log = work_.path() / "tgservice-again.log";
    const auto clockStart = static_cast<std::int64_t>(static_cast<double>(serviceTime_) +
                                                      (realNow() - serviceTimeAt_) / kScale);
    serviceAgain_ = std::make_unique<tg::system_test::ChildProcess>(
        std::vector<std::string>{TGSERVICE_PATH, "--db", (work_.path() / "service.sqlite").string(),
                                 "--cert", certificate_.certFile(), "--key", certificate_.keyFile(),
                                 "--host", "127.0.0.1", "--port", std::to_string(port_),
                                 "--time-scale", std::to_string(kScale), "--clock-start",
                                 std::to_string(clockStart)},
        log);
    ASSERT_TRUE(eventually(
        [&] {
          return tg::sim::readWholeFile(log).rfind(tg::system_test::kServiceListening, 0) == 0;
        },
        30))
        << tg::sim::readWholeFile(log);
  }

  // Every process of the Mac ended at once, as when it loses power.
  void powerOff() {
    ASSERT_TRUE(init_.has_value());
    ::kill(*init_, SIGKILL);
    ASSERT_TRUE(namespaced_->waitFor(10).has_value());
    init_.reset();
  }

  // The daemon started at `from` goes on: from a stand-in that answers it took no answer (it says
  // so, and `goingOn` follows in its log); a silent one holds the exchange while the daemon
  // waits. Either way it is the same daemon a while later, started once.
  void goesOn(Answer answer, std::size_t from, const std::string& goingOn) {
    if (answer == Answer::Silence) {
      std::this_thread::sleep_for(std::chrono::duration<double>(real(20)));
    } else {
      ASSERT_TRUE(eventually(
          [&] {
            const std::string log = after(daemonLog(), from);
            const std::size_t missed = log.find("\nthe service cannot be reached\n");
            return missed != std::string::npos && log.find(goingOn, missed) != std::string::npos;
          },
          30))
          << after(daemonLog(), from);
    }
    EXPECT_FALSE(namespaced_->waitFor(0).has_value()) << "the daemon ended";
    EXPECT_EQ(countOccurrences(after(daemonLog(), from), "SavedDate is: "), 1u)
        << "the daemon started over";
  }

  // Whether Roblox runs on this Mac (other Macs on the machine are left out).
  bool gameRunning() const {
    const std::string own = tg::system_test::pidNamespaceOf(init_.value_or(0));
    for (const pid_t pid : tg::system_test::allProcesses()) {
      if (tg::system_test::pidNamespaceOf(pid) != own) continue;
      for (const std::string& part : tg::system_test::commandLineOf(pid)) {
        if (part.find("Roblox.app") != std::string::npos) return true;
      }
    }
    return false;
  }

  // How often Roblox was started.
  std::size_t gameStarts() const {
    std::size_t count = 0;
    for (const json& event : mac_->events())
      count += event["tool"] == "launch" && event["args"][0] == "Roblox" ? 1 : 0;
    return count;
  }

  // The osascript sleep events from the real moment `since` on.
  std::vector<double> sleepsSince(double since) const {
    std::vector<double> times = eventTimes(*mac_, "osascript", kSleepScript);
    times.erase(std::remove_if(times.begin(), times.end(), [&](double t) { return t < since; }),
                times.end());
    return times;
  }

  std::string zone_;
  std::int64_t serviceTime_ = 0;
  double serviceTimeAt_ = 0;
  std::unique_ptr<tg::system_test::ChildProcess> serviceAgain_;
};

TEST_F(UnusableServiceTest, TheKeptPolicyHoldsFromTheFirstPassWhateverTheServiceAnswers) {
  // Games blocked; the daemon keeps the policy.
  const std::int64_t now = deviceView()["data"].value("serverTime", std::int64_t{0});
  zone_ = tg::system_test::zoneWhere(now, false).value_or("");
  ASSERT_FALSE(zone_.empty());
  ASSERT_EQ(setPolicy({{"timezone", zone_}, {"mainswitch_gaming", true}}).value("status", ""),
            "success");
  ASSERT_NO_FATAL_FAILURE(keepPolicyOnline("mainSwitchGaming", true));

  // A game running at the start is ended by the first pass, before the daemon asks anything.
  for (const UnusableService& service : kUnusableServices) {
    SCOPED_TRACE(service.name);
    StandIn standIn(service.answer, port_, certificate_);
    ASSERT_TRUE(standIn.listening());
    const std::size_t starts = gameStarts();
    std::size_t from = 0;
    double at = 0;
    ASSERT_NO_FATAL_FAILURE(restart(true, from, at));
    ASSERT_TRUE(eventually(
        [&] {
          return after(daemonLog(), from).find("\nkill by taskkill\n") != std::string::npos &&
                 !gameRunning();
        },
        30))
        << after(daemonLog(), from);
    EXPECT_EQ(gameStarts(), starts + 1) << "Roblox did not start";
    ASSERT_TRUE(eventually([&] { return standIn.contacts() > 0; }, 30))
        << "the daemon never asked the service\n"
        << after(daemonLog(), from);
    const std::string log = after(daemonLog(), from);
    EXPECT_LT(log.find("\nkill by taskkill\n"), log.find("\"deviceType\":\"MacOs\"")) << log;
    ASSERT_NO_FATAL_FAILURE(goesOn(service.answer, from, "\nabout to taskkill\n"));
    ASSERT_NO_FATAL_FAILURE(powerOff());
  }

  // The service back for a moment: bedtime, begun a minute ago, for half an hour; the daemon
  // keeps it.
  ASSERT_NO_FATAL_FAILURE(serviceBack());
  const std::int64_t later = deviceView()["data"].value("serverTime", std::int64_t{0});
  const int minute = static_cast<int>((later - tg::startOfDay(later, zone_)) / 60) - 1;
  ASSERT_EQ(setPolicy({{"screen_off_start", minute}, {"screen_off_stop", minute + 30}})
                .value("status", ""),
            "success");
  ASSERT_NO_FATAL_FAILURE(keepPolicyOnline("screenOffStart", minute));

  // In bedtime the first pass puts the Mac to sleep, before the daemon asks anything.
  for (const UnusableService& service : kUnusableServices) {
    SCOPED_TRACE(service.name);
    StandIn standIn(service.answer, port_, certificate_);
    ASSERT_TRUE(standIn.listening());
    std::size_t from = 0;
    double at = 0;
    ASSERT_NO_FATAL_FAILURE(restart(false, from, at));
    ASSERT_TRUE(eventually([&] { return standIn.contacts() > 0; }, 30))
        << "the daemon never asked the service\n"
        << after(daemonLog(), from);
    const std::vector<double> sleeps = sleepsSince(at);
    ASSERT_FALSE(sleeps.empty()) << after(daemonLog(), from);
    EXPECT_LT(sleeps.front(), standIn.firstContact());
    if (service.answer != Answer::Silence) {
      // After the answer the Mac is put to sleep again and again.
      EXPECT_TRUE(eventually([&] { return !sleepsSince(standIn.firstContact()).empty(); }, 30))
          << after(daemonLog(), from);
    }
    ASSERT_NO_FATAL_FAILURE(goesOn(service.answer, from, ""));
    ASSERT_NO_FATAL_FAILURE(powerOff());
  }
}

}  // namespace
