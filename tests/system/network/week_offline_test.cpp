// The family's week on a Mac without network: the daemon keeps the week the service sent, and at
// the Mac's midnight takes the new day's bedtime and allowance from it, without a word to the
// service.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/network/network_fixtures.h"

namespace tg::system_test {
namespace {

using nlohmann::json;
using tg::sim::testing::eventually;

// Monday, 14 December 2026, 23:35 in Stockholm: the service's clock starts here.
constexpr std::int64_t kMondayLate = 1797287700;
constexpr std::int64_t kMidnight = kMondayLate + 25 * 60;

class WeekOfflineTest : public OfflineScheduleTest {
 protected:
  WeekOfflineTest() { serviceOptions_ = {"--clock-start", std::to_string(kMondayLate)}; }
};

TEST_F(WeekOfflineTest, AtMidnightWithoutNetworkTheNewDaysBedtimeAndAllowanceApply) {
  // Ten hours on Monday and no bedtime; on Tuesday 45 minutes and bed from 00:05 to 06:00.
  ASSERT_EQ(
      setPolicy({{"timezone", "Europe/Stockholm"}, {"daily_allowance", 600}}).value("status", ""),
      "success");
  const json tuesday = {{"daily_allowance", 45}, {"screen_off_start", 5}, {"screen_off_stop", 360}};
  ASSERT_EQ(connection_->post(devicePath() + "/week", {{"days", {{"tuesday", tuesday}}}}, token_)
                .value("status", ""),
            "success");
  ASSERT_NO_FATAL_FAILURE(startDaemon({"TZ=Europe/Stockholm"}));
  double offlineAt = 0;
  std::size_t requests = 0;
  ASSERT_NO_FATAL_FAILURE(goOfflineWhenKept("dailyAllowance", 600, offlineAt, requests));
  ASSERT_EQ(keptPolicy()["week"]["days"]["tuesday"], tuesday) << keptPolicy().dump();
  const double midnightAt = realMomentOf(kMidnight);
  ASSERT_GT(midnightAt, offlineAt) << "the network went after midnight; the start took too long";

  // Tuesday's values are taken up and kept after midnight, offline.
  ASSERT_TRUE(eventually([&] { return keptPolicy().value("dailyAllowance", json()) == 45; },
                         midnightAt - realNow() + 30))
      << keptPolicy().dump() << daemonLog();
  EXPECT_GE(realNow(), midnightAt - real(15));
  EXPECT_EQ(keptPolicy().value("screenOffStart", json()), 5);
  EXPECT_EQ(keptPolicy().value("screenOffStop", json()), 360);
  EXPECT_TRUE(logged("following the week: 20261215"));

  // Tuesday's bedtime comes: the child is warned before 00:05 and the Mac is put to sleep.
  const double bedtimeAt = realMomentOf(kMidnight + 5 * 60);
  ASSERT_TRUE(eventually([&] { return tg::system_test::shown(*mac_, "screentime"); },
                         bedtimeAt - realNow() + 30))
      << daemonLog();
  const double warned = *tg::system_test::firstShown(*mac_, "screentime");
  EXPECT_GT(warned, midnightAt - real(15));
  EXPECT_LT(warned, bedtimeAt);
  ASSERT_NO_FATAL_FAILURE(expectAsleepOfflineFrom(bedtimeAt, requests));
  ASSERT_NO_FATAL_FAILURE(shutDown());
}

}  // namespace
}  // namespace tg::system_test
