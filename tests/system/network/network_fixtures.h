// What the network system tests share: a network namespace whose Mac interface the test switches
// on and off, the service and a Mac registered to a new parent inside it, and the fixture of the
// tests that run Wardend alone on the Mac with a kept schedule.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/system_test_support.h"

namespace tg::system_test {

// The Mac's network interface, and the other end of its cable.
inline constexpr const char* kInterface = "tgnet0";
inline constexpr const char* kPeer = "tgnet1";

// A network namespace of its own for the calling thread, and so for every program it starts;
// the thread goes back to its former one at the end. Only a loopback interface and the Mac's
// interface are in it, with a documentation address and no route out, so nothing leaves it.
class NetworkNamespace {
 public:
  NetworkNamespace() : former_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (former_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    if (tg::sim::testing::runCommand("ip link set lo up").status != 0) return;
    // A dummy interface where the kernel has them; otherwise a pair of virtual ethernet
    // interfaces, whose first has a carrier while the second is up.
    if (tg::sim::testing::runCommand(std::string("ip link add ") + kInterface + " type dummy")
            .status != 0) {
      if (tg::sim::testing::runCommand(std::string("ip link add ") + kInterface +
                                       " type veth peer name " + kPeer)
              .status != 0)
        return;
      peer_ = true;
    }
    ready_ =
        tg::sim::testing::runCommand(std::string("ip addr add 192.0.2.10/24 dev ") + kInterface)
            .status == 0;
  }
  ~NetworkNamespace() {
    if (entered_) (void)::setns(former_, CLONE_NEWNET);
    if (former_ >= 0) ::close(former_);
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ready() const { return ready_; }

  // Switches the Mac's interface on or off; whether that worked.
  bool switchNetwork(bool on) {
    const std::string state = on ? " up" : " down";
    if (peer_ &&
        tg::sim::testing::runCommand(std::string("ip link set ") + kPeer + state).status != 0)
      return false;
    return tg::sim::testing::runCommand(std::string("ip link set ") + kInterface + state).status ==
           0;
  }

 private:
  int former_ = -1;
  bool entered_ = false;
  bool peer_ = false;
  bool ready_ = false;
};

// The service and a Mac registered to a new parent, both in a network namespace of their own,
// at the time scale given.
class InNetworkNamespace : public SystemTest {
 protected:
  // Enters the namespace and starts the service and the Mac in it; skips the test where no such
  // namespace can be made.
  void enter(const std::string& timeScale, const std::vector<std::string>& serviceOptions = {}) {
    network_ = std::make_unique<NetworkNamespace>();
    if (!network_->ready())
      GTEST_SKIP() << "no network namespace with an interface of its own could be made here";
    ASSERT_NO_FATAL_FAILURE(startService(timeScale, serviceOptions));
    ASSERT_NO_FATAL_FAILURE(makeMac(timeScale));
  }
  void TearDown() override {
    SystemTest::TearDown();
    network_.reset();
  }

  // Requests of the Mac that reached the service.
  std::size_t macRequests() const {
    return countOccurrences(service_->output(), "POST /wp-content/plugins/tgdb/PCMonitorInfo.php");
  }

  std::unique_ptr<NetworkNamespace> network_;
};

// The Mac's lines since the place in the log.
inline std::string after(const std::string& log, std::size_t at) {
  return at >= log.size() ? std::string() : log.substr(at);
}

// Bedtime and the day's allowance without network: Wardend alone on the Mac, at a time scale at
// which a pass lasts some 11 of the Mac's seconds, so that the child's use is counted pass by
// pass. The parent sets the schedule while the network is there; the daemon keeps it, the
// network goes, and the kept policy is enforced without a word to the service.
// What System Events is told when the Mac is put to sleep.
inline constexpr const char* kSleepScript = "-e tell application \"System Events\" to sleep";

class OfflineScheduleTest : public InNetworkNamespace {
 protected:
  static constexpr double kScale = 0.05;
  // Real seconds for a span of the Mac's (and the service's) seconds.
  static constexpr double real(double seconds) { return seconds * kScale; }
  // Options of the service's command line (its clock's start, for one).
  std::vector<std::string> serviceOptions_;

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(enter("0.05", serviceOptions_));
    if (IsSkipped()) return;
    ASSERT_TRUE(network_->switchNetwork(true));
    ASSERT_NO_FATAL_FAILURE(placeDaemonFiles());
    mac_->macsim("pleabox close 1");  // the child reads each message and closes it
    ASSERT_NO_FATAL_FAILURE(registerThisMac());
  }

  // Boots the daemon with the child at the Mac (an input every 2 of the Mac's seconds) and waits
  // for its first enforcement pass.
  void startDaemon(std::vector<std::string> environment = {}) {
    ASSERT_NO_FATAL_FAILURE(bootDaemon(
        "while :; do macsim input >/dev/null 2>&1; sleep 0.1; done &\n", std::move(environment)));
    ASSERT_TRUE(tg::sim::testing::eventually([&] { return logged("about to taskkill"); }, 30))
        << daemonLog();
  }

  // The policy record of the daemon's kept file; null while there is none.
  json keptPolicy() const {
    const json kept =
        json::parse(tg::sim::readWholeFile(mac_->path("/etc/TGState/policy.json")), nullptr, false);
    return kept.is_object() && kept.contains("policy") ? kept["policy"] : json();
  }

  // The real moment at which the service's clock shows `serverTime`.
  double realMomentOf(std::int64_t serverTime) {
    const double before = realNow();
    const std::int64_t now = deviceView()["data"].value("serverTime", std::int64_t{0});
    const double readAt = (before + realNow()) / 2;
    return readAt + real(static_cast<double>(serverTime - now));
  }

  // Goes offline once the kept policy holds `key` with `value`: the real moment the network
  // went, and the Mac's requests that had reached the service by then.
  void goOfflineWhenKept(const std::string& key, const json& value, double& offlineAt,
                         std::size_t& requests) {
    ASSERT_TRUE(
        tg::sim::testing::eventually([&] { return keptPolicy().value(key, json()) == value; }, 30))
        << keptPolicy().dump() << daemonLog();
    ASSERT_TRUE(network_->switchNetwork(false));
    offlineAt = realNow();
    requests = macRequests();
    ASSERT_TRUE(
        tg::sim::testing::eventually([&] { return logged("enforcing the kept policy"); }, 30))
        << daemonLog();
  }

  // The Mac is put to sleep again and again from bedtime on (it begins at the real moment
  // `bedtimeAt`), and it sent no request since the network went (`requests` by then).
  void expectAsleepOfflineFrom(double bedtimeAt, std::size_t requests) {
    ASSERT_TRUE(tg::sim::testing::eventually(
        [&] { return tg::system_test::eventTimes(*mac_, "osascript", kSleepScript).size() >= 3; },
        real(90 + 60) + 30))
        << daemonLog();
    EXPECT_GE(tg::system_test::eventTimes(*mac_, "osascript", kSleepScript).front(),
              bedtimeAt - real(5));
    EXPECT_EQ(macRequests(), requests) << "a request without network";
  }

  // The daemon started in a zone where it is a weekday, a bedtime of half an hour set to begin
  // `secondsAhead` of the service's seconds from now, and the network gone once the daemon
  // keeps it.
  struct BedtimeOffline {
    tg::system_test::Bedtime bedtime;
    double bedtimeAt = 0;  // the real moment bedtime begins
    double offlineAt = 0;
    std::size_t requests = 0;  // the Mac's requests that had reached the service by then
  };
  void bedtimeAheadOffline(std::int64_t secondsAhead, BedtimeOffline& out) {
    const std::int64_t now = deviceView()["data"].value("serverTime", std::int64_t{0});
    const std::optional<std::string> zone = tg::system_test::zoneWhere(now, false);
    ASSERT_TRUE(zone.has_value());
    ASSERT_EQ(setPolicy({{"timezone", *zone}}).value("status", ""), "success");
    ASSERT_NO_FATAL_FAILURE(startDaemon({"TZ=" + *zone}));
    out.bedtime = tg::system_test::bedtimeAfter(
        deviceView()["data"].value("serverTime", std::int64_t{0}), *zone, secondsAhead);
    ASSERT_EQ(setPolicy({{"screen_off_start", out.bedtime.startMinute},
                         {"screen_off_stop", out.bedtime.startMinute + 30}})
                  .value("status", ""),
              "success");
    out.bedtimeAt = realMomentOf(out.bedtime.start);
    ASSERT_NO_FATAL_FAILURE(
        goOfflineWhenKept("screenOffStart", out.bedtime.startMinute, out.offlineAt, out.requests));
  }
};

}  // namespace tg::system_test
