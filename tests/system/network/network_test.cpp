// A whole installation on a simulated Mac without network at its start, and losing it later.
// The test, tgservice and the Mac share a network namespace of their own: the service stays
// reachable on its loopback address, while the Mac's only other interface, which its
// reachability check looks at, is switched down and up. Without network the installation is
// completed and the adult list blocked, but Wardend waits and asks the service nothing; once the
// network is there it reports; when the network goes during a pass it ends at the pass's end,
// Wardkeep starts it again and it waits again until the network is back.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::IsEmpty;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::runCommand;
using tg::system_test::countLines;
using tg::system_test::countOccurrences;
using tg::system_test::failedWardkeepPasses;
using tg::system_test::kJobDefinition;
using tg::system_test::wardendProcesses;

constexpr const char* kTimeScale = "0.02";
// The Mac's network interface, and the other end of its cable.
constexpr const char* kInterface = "tgnet0";
constexpr const char* kPeer = "tgnet1";

// A network namespace of its own for the calling thread, and so for every program it starts;
// the thread goes back to its former one at the end. Only a loopback interface and the Mac's
// interface are in it, with a documentation address and no route out, so nothing leaves it.
class NetworkNamespace {
 public:
  NetworkNamespace() : former_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (former_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    if (runCommand("ip link set lo up").status != 0) return;
    // A dummy interface where the kernel has them; otherwise a pair of virtual ethernet
    // interfaces, whose first has a carrier while the second is up.
    if (runCommand(std::string("ip link add ") + kInterface + " type dummy").status != 0) {
      if (runCommand(std::string("ip link add ") + kInterface + " type veth peer name " + kPeer)
              .status != 0)
        return;
      peer_ = true;
    }
    ready_ = runCommand(std::string("ip addr add 192.0.2.10/24 dev ") + kInterface).status == 0;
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
    if (peer_ && runCommand(std::string("ip link set ") + kPeer + state).status != 0) return false;
    return runCommand(std::string("ip link set ") + kInterface + state).status == 0;
  }

 private:
  int former_ = -1;
  bool entered_ = false;
  bool peer_ = false;
  bool ready_ = false;
};

class NetworkTest : public tg::system_test::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    network_ = std::make_unique<NetworkNamespace>();
    if (!network_->ready())
      GTEST_SKIP() << "no network namespace with an interface of its own could be made here";
    ASSERT_NO_FATAL_FAILURE(startService(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(makeMac(kTimeScale));
    ASSERT_NO_FATAL_FAILURE(registerThisMac());
    mac_->macsim("sound on");  // the child is at the Mac: every pass reports usage
    stockHosts_ = readWholeFile(mac_->path("/etc/hosts"));
    ASSERT_NO_FATAL_FAILURE(install());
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
  std::string stockHosts_;
};

TEST_F(NetworkTest, WithoutNetworkTheDaemonWaitsAndWhenItGoesTheDaemonEndsAndWaitsAgain) {
  tg::sim::testing::SimulatedMac& mac = *mac_;
  ASSERT_TRUE(network_->switchNetwork(false));
  ASSERT_NO_FATAL_FAILURE(bootMacWithScript(std::string("launchctl load \"$TALLYGUARD_ROOT") +
                                            kJobDefinition + "\"\nexec sleep 600\n"));

  // No network at the start: the installation is completed and the adult list blocked, and
  // the daemon waits, testing every 5 seconds, without a word to the service.
  ASSERT_TRUE(eventually(
      [&] {
        return readWholeFile(mac.path("/etc/hosts")).rfind(stockHosts_ + adultEntries(), 0) == 0;
      },
      30))
      << macLog();
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "no internet") >= 5; }, 20)) << macLog();
  EXPECT_EQ(countLines(macLog(), "Network is connected"), 0u) << macLog();
  EXPECT_EQ(macRequests(), 0u) << service_->output();
  EXPECT_FALSE(deviceView()["data"]["lastReport"].is_number());

  // The network comes: the daemon starts up and reports.
  ASSERT_TRUE(network_->switchNetwork(true));
  ASSERT_TRUE(eventually([&] { return deviceView()["data"]["lastReport"].is_number(); }, 30))
      << macLog();
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "about to taskkill") >= 2; }, 20))
      << macLog();
  const std::vector<pid_t> daemons = wardendProcesses(mac.root());
  ASSERT_EQ(daemons.size(), 1u) << macLog();

  // The network goes during a pass: the daemon ends at the pass's end, and the one Wardkeep
  // starts again waits for the network without asking the service anything.
  ASSERT_TRUE(network_->switchNetwork(false));
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = wardendProcesses(mac.root());
        return now.size() == 1 && now[0] != daemons[0];
      },
      30))
      << macLog();
  EXPECT_THAT(macLog(), ::testing::HasSubstr("\nhere we go againg\nno internet\n"));
  const std::size_t waiting = countLines(macLog(), "no internet");
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "no internet") >= waiting + 5; }, 20))
      << macLog();
  const std::size_t requestsWithout = macRequests();
  ASSERT_TRUE(eventually([&] { return countLines(macLog(), "no internet") >= waiting + 10; }, 20));
  EXPECT_EQ(macRequests(), requestsWithout) << "a request without network";

  // Back again: the waiting daemon goes on and reports.
  ASSERT_TRUE(network_->switchNetwork(true));
  EXPECT_TRUE(eventually([&] { return macRequests() >= requestsWithout + 3; }, 30)) << macLog();
  EXPECT_TRUE(eventually([&] { return wardendProcesses(mac.root()).size() == 1; }, 10));
  EXPECT_THAT(failedWardkeepPasses(mac), IsEmpty()) << macLog();
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
