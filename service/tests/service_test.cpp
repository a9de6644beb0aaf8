/*
 * Drives the whole service through its request handler, as a Mac and a parent would, and checks
 * the answers. A typical test registers a parent, adds a Mac, changes its policy through the
 * parent API with the bearer token, then sends device requests and reads the answers as plain JSON
 * or through the client's own decoder. Time is the fixture's virtual clock, which moves only when
 * a test advances it, so sums of seconds and expiry times are exact; the checkpoint test alone
 * waits in real time. Most behaviour is checked on both stores, while what concerns the database
 * file and its log runs on SQLite.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "common/endpoints.h"
#include "common/service_client.h"
#include "common/testing/fakes.h"
#include "service/secrets.h"
#include "service/sqlite_db.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

namespace tep = tg::endpoints;
using json = nlohmann::json;

// post() takes a std::string, so these endpoint constants are converted once here.
const std::string kPolicy(tep::kPCMonitorInfo);
const std::string kToggle(tep::kToggleMonitor);
const std::string kExtension(tep::kExtensionRequest);

// Decodes an answer the way Wardend does (brackets removed, strict member types).
tg::JSONResponse decodeLikeWardend(const Reply& reply) {
  // A reply that cannot be decoded fails the test with its text, and the caller gets an empty
  // response in its place.
  tg::testing::FakeConsole console;
  const auto decoded = tg::decodeEnvelope(console, reply.body);
  EXPECT_TRUE(decoded.has_value()) << reply.body;
  return decoded.value_or(tg::JSONResponse{});
}

// A policy request names the Mac by uuid alone. It goes to the same path as a usage report, which
// names it by userId and dbID, so the members decide which of the two the service sees.
json policyRequest(const std::string& uuid, std::int64_t permissionStatus = 0) {
  return {{"uuid", uuid}, {"deviceType", "MacOs"}, {"permissionStatus", permissionStatus}};
}

// Without a time the member is left out altogether; it is not sent as null.
json usageReport(const Parent& parent, std::int64_t dbID, std::optional<std::int64_t> lastUsed) {
  json report{{"userId", parent.userId}, {"dbID", dbID}};
  if (lastUsed) report["lastUsed"] = *lastUsed;
  return report;
}

// Reads the top level only. A failure on the policy path lies inside PCMonitorInfo, so for such a
// reply this gives an empty text.
std::string errorMessage(const Reply& reply) {
  return ServiceFixture::body(reply).value("errorMessage", "");
}

// The fixture f comes from the base class, whose SetUp skips the test when the store cannot be
// had. GoogleTest makes a new object for each test, so no test sees another's accounts.
class ServiceTest : public EachStoreTest {};

// What only an SQLite file shows.
class SqliteServiceTest : public ::testing::Test {
 protected:
  // The default store kind is SQLite, so dbFile is set and tests can open the file beside the
  // service.
  ServiceFixture f;
};

// Has no fixture of its own: the publisher and the release key must be in the options before the
// service is built, so the test makes its own fixture and checks ready() itself.
class ServiceReleases : public ::testing::TestWithParam<StoreKind> {};

// ------------------------------------------------------------------ accounts

TEST_P(ServiceTest, RegistrationRefusesBadAddressesAndDuplicatesAndStoresNothingHalf) {
  const Parent parent = f.registerParent("anna@example.org");
  EXPECT_GT(parent.userId, 0);
  EXPECT_EQ(parent.token.size(), 64u);

  // Only the address varies, so a refusal can have no other cause.
  const auto reg = [&](const std::string& email) {
    return f.post(std::string(tep::kRegister), {{"firstname", "A"},
                                                {"lastname", "B"},
                                                {"email", email},
                                                {"password", "pw"},
                                                {"uuid", "U"},
                                                {"role", "C"},
                                                {"system", "MacOS"}});
  };
  EXPECT_EQ(errorMessage(reg("no-at-sign.example.org")), "Email not valid.");
  EXPECT_EQ(errorMessage(reg("a@nodot")), "Email not valid.");
  // The address was registered in lower case, so addresses are compared without regard to case.
  EXPECT_EQ(errorMessage(reg("ANNA@example.org")), "Email already registered.");

  // A wrong type refuses the whole request: no account appears.
  const Reply wrongType =
      f.post(std::string(tep::kRegister),
             {{"firstname", "A"}, {"lastname", 5}, {"email", "c@example.org"}, {"password", "pw"}});
  EXPECT_EQ(wrongType.status, 400);
  EXPECT_EQ(errorMessage(wrongType), "bad request: lastname must be a text");
  // Had the refused request left an account behind, this would answer "Email already registered."
  EXPECT_EQ(ServiceFixture::body(reg("c@example.org")).value("status", ""), "success");
}

TEST_F(SqliteServiceTest, PasswordsAndTokensAreStoredOnlyAsHashes) {
  const Parent parent = f.registerParent("anna@example.org", "my secret password");
  // Both are closed before the files are read, so no connection is still writing to them.
  f.service.reset();
  f.database.reset();
  std::ifstream file(f.dbFile, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  // SQLite may remove the log on closing. The stream then does not open and walBytes stays empty,
  // which the checks below allow for.
  std::ifstream wal(f.dbFile.string() + "-wal", std::ios::binary);
  const std::string walBytes((std::istreambuf_iterator<char>(wal)), {});
  for (const std::string& content : {bytes, walBytes}) {
    EXPECT_EQ(content.find("my secret password"), std::string::npos);
    EXPECT_EQ(content.find(parent.token), std::string::npos);
  }
  // Shows that the password's hash is in what was read; without this, the two searches above would
  // also pass on empty files.
  EXPECT_TRUE(bytes.find("$argon2id$") != std::string::npos ||
              walBytes.find("$argon2id$") != std::string::npos);
}

// The write-ahead log reaches the database file without the writer copying it: the store's
// own connection never checkpoints, so only the store's checkpoint thread can have done it.
TEST(SqliteStore, TheLogIsCopiedIntoTheDatabaseByAThreadOfItsOwn) {
  // This test uses the store without the fixture, so it makes and removes a folder of its own.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tgservice-wal-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "store.db";
  {
    SqliteDatabase database(file.string());
    {
      // The lease ends with this block, so the connection is back with the store before the wait
      // begins.
      const ConnectionLease lease = database.acquire();
      Connection& db = lease.connection();
      db.exec("CREATE TABLE filler (bytes BLOB)");
      db.begin(Isolation::Serializable);
      // 200 blobs of 16384 bytes are 3,276,800 bytes, written in one transaction, so they all
      // reach the log with one commit.
      for (int i = 0; i < 200; ++i) db.exec("INSERT INTO filler VALUES (zeroblob(16384))");
      db.commit();
    }
    // Measures the database file alone; the log is a separate file, so this grows only once pages
    // are copied over.
    const auto written = [&] { return std::filesystem::file_size(file); };
    // Waits at most 600 times 50 ms, or 30 seconds, and stops as soon as the file is large enough.
    for (int i = 0; i < 600 && written() < 200 * 16384; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Must be checked while the database is open: SQLite also copies the log when the last
    // connection closes, which would hide a checkpoint thread that did nothing.
    EXPECT_GE(written(), 200U * 16384) << "the log was not copied into the database";
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Reports without pause give the checkpoint thread no moment at which the whole log has been
// copied, so the log would never start over: past its limit it is emptied all the same.
TEST_F(SqliteServiceTest, TheLogStaysBoundedWhileReportsComeWithoutPause) {
  constexpr std::int64_t kLimit = 256 * 1024;
  // The same file is opened again with a small log limit. f.restart() would not do, since it opens
  // the store with the default limit. The service goes first because it refers to the database.
  f.service.reset();
  f.database = std::make_unique<SqliteDatabase>(f.dbFile.string(), kLimit);
  f.service = std::make_unique<Service>(*f.database, f.clock, f.options);
  const Parent anna = f.registerParent("anna@example.org");
  std::vector<std::int64_t> macs;
  for (int i = 0; i < 5; ++i) macs.push_back(f.addDevice(anna, "MAC-" + std::to_string(i)));
  const auto log = f.dbFile.string() + "-wal";
  std::uintmax_t largest = 0;
  constexpr int kReports = 3000;
  for (int i = 0; i < kReports; ++i) {
    // One virtual second passes per report and the Macs take turns, so each Mac reports every 5
    // seconds.
    f.clock.advance(1);
    const Reply reply = f.post(kPolicy, usageReport(anna, macs[i % macs.size()], f.clock.now()));
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::error_code ec;
    // If the log's size cannot be read, file_size returns the largest possible value, and the
    // bound below fails instead of passing unnoticed.
    largest = std::max(largest, std::filesystem::file_size(log, ec));
  }
  // The limit and one report's change at most.
  EXPECT_LE(largest, kLimit + 64 * 1024) << "after " << kReports << " reports";
  // The first Mac reports at i = 0, 5, up to 2995: 600 reports with 599 gaps of 5 seconds, which
  // is 2995 seconds, or 3000 - 5. No report was lost while the log was being emptied.
  EXPECT_EQ(ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(macs[0]),
                                       anna.token))["data"]["usage"]["usedSeconds"],
            kReports - macs.size());
}

TEST_P(ServiceTest, EmailLoginAnswersAndErrors) {
  ServiceOptions options;
  // With room for one Mac, the second uuid in the table below is over the limit.
  options.maxDevices = 1;
  ServiceFixture limited(options);
  const Parent parent = limited.registerParent("anna@example.org", "pw", "Anna");
  limited.addDevice(parent, "MAC-1");
  // Starts from a login that works and replaces only the members given, so each case differs from
  // a good request in one point.
  const auto login = [&](json request) {
    json base{{"username", "anna@example.org"},
              {"password", "pw"},
              {"uuid", "MAC-1"},
              {"role", "C"},
              {"system", "MacOS"}};
    // login({}) passes a null value, for which update() would throw; the request then goes out
    // unchanged.
    if (request.is_object()) base.update(request);
    return limited.post(std::string(tep::kGetInfo), base);
  };

  const json known = ServiceFixture::body(login({}));
  ASSERT_EQ(known.value("status", ""), "success");
  EXPECT_EQ(known["data"]["userId"], parent.userId);
  EXPECT_EQ(known["data"]["userFirstname"], "Anna");
  EXPECT_EQ(known["data"]["deviceName"], "Mac of Ben");
  EXPECT_EQ(known["data"]["accessToken"].get<std::string>().size(), 64u);
  // Each login makes a new token; it does not hand out the one from registration again.
  EXPECT_NE(known["data"]["accessToken"], parent.token);

  // Empty credentials have a message of their own. A wrong password and an unknown address share
  // one, so the message does not tell whether the address has an account. MAC-2 is refused because
  // MAC-1 already fills the limit of one.
  const struct {
    json change;
    std::string message;
  } cases[] = {
      {{{"password", ""}}, "wp_login_failed"},
      {{{"username", ""}}, "wp_login_failed"},
      {{{"password", "PW"}}, "authentication_failed"},
      {{{"username", "nobody@example.org"}}, "authentication_failed"},
      {{{"role", "P"}}, "not allowed"},
      {{{"uuid", "MAC-2"}}, "child max reached"},
  };
  for (const auto& c : cases) {
    const Reply reply = login(c.change);
    EXPECT_EQ(ServiceFixture::body(reply).value("status", ""), "failure") << c.change.dump();
    EXPECT_EQ(errorMessage(reply), c.message) << c.change.dump();
  }

  // A Mac registered to another account cannot be signed in to this one.
  const Parent other = limited.registerParent("bert@example.org");
  // The limit counts per account: Bert can add a Mac although Anna's account is full.
  limited.addDevice(other, "MAC-B");
  // Anna's account is full too, yet the answer is "not allowed" and not "child max reached", so
  // the Mac's owner is checked before the limit.
  EXPECT_EQ(errorMessage(login({{"uuid", "MAC-B"}})), "not allowed");
}

TEST_P(ServiceTest, DeviceSetupAndRemovalRefuseAWrongTokenAndForeignDevices) {
  const Parent anna = f.registerParent("anna@example.org");
  const Parent bert = f.registerParent("bert@example.org");
  // Anna's user ID goes with Bert's token: the token is a real one, but not for this account.
  const json setup{{"userId", anna.userId}, {"uuid", "MAC-1"},     {"accessToken", bert.token},
                   {"childName", "Ben"},    {"deviceName", "Mac"}, {"timezone", "Europe/Berlin"}};
  EXPECT_EQ(errorMessage(f.post(std::string(tep::kUpdateDeviceInfo), setup)),
            "authentication_failed");
  // The refused setup must not have registered the Mac.
  EXPECT_EQ(decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1"))).pcMonitorInfo->errorMessage,
            "not registered");

  const std::int64_t dbID = f.addDevice(anna, "MAC-1", "Ben", "Europe/Berlin");
  ASSERT_GT(dbID, 0);
  // The setup already carries Bert's token, so with his user ID the credentials are right and only
  // the Mac's owner stands in the way.
  json bertsSetup = setup;
  bertsSetup["userId"] = bert.userId;
  EXPECT_EQ(errorMessage(f.post(std::string(tep::kUpdateDeviceInfo), bertsSetup)), "not allowed");

  // The account and the token are given apart, so that a real account can be tried with a token
  // that is not its own.
  const auto remove = [&](const Parent& who, const std::string& token) {
    return f.post(std::string(tep::kDeleteDevice),
                  {{"uuid", "MAC-1"}, {"userId", who.userId}, {"accessToken", token}});
  };
  EXPECT_EQ(errorMessage(remove(anna, bert.token)), "authentication_failed");
  EXPECT_EQ(errorMessage(remove(anna, "")), "authentication_failed");
  EXPECT_EQ(errorMessage(remove(bert, bert.token)), "not allowed");
  // After three refused removals the Mac is still registered.
  EXPECT_EQ(decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1"))).pcMonitorInfo->status,
            "success");

  // After the removal each way a Mac can ask is tried: by uuid at start-up, by dbID in a usage
  // report, and through the device info request.
  EXPECT_EQ(ServiceFixture::body(remove(anna, anna.token)).value("status", ""), "success");
  const auto startup = decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1")));
  EXPECT_EQ(startup.pcMonitorInfo->status, "failure");
  EXPECT_EQ(startup.pcMonitorInfo->errorMessage, "not registered");
  const auto report = decodeLikeWardend(f.post(kPolicy, usageReport(anna, dbID, kStartTime)));
  EXPECT_EQ(report.pcMonitorInfo->status, "failure");
  EXPECT_EQ(ServiceFixture::body(f.post(std::string(tep::kDeviceInfo), {{"uuid", "MAC-1"}}))
                .value("errorMessage", ""),
            "not registered");
}

TEST_P(ServiceTest, DeviceInfoTellsARegisteredMac) {
  const Parent anna = f.registerParent("anna@example.org");
  f.addDevice(anna, "MAC-1");
  // The request holds the uuid alone, without user ID or token, so a Mac can ask before anyone has
  // signed in on it.
  const json known =
      ServiceFixture::body(f.post(std::string(tep::kDeviceInfo), {{"uuid", "MAC-1"}}));
  EXPECT_EQ(known.value("status", ""), "success");
  EXPECT_EQ(known["data"]["userId"], anna.userId);
  const json unknown =
      ServiceFixture::body(f.post(std::string(tep::kDeviceInfo), {{"uuid", "MAC-2"}}));
  EXPECT_EQ(unknown.value("status", ""), "failure");
  EXPECT_EQ(unknown.value("errorMessage", ""), "not registered");
}

// ------------------------------------------------------------------ policy and usage

TEST_P(ServiceTest, PolicyAnswerCarriesEveryMemberWardendReads) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1", "Ben", "Europe/Berlin");
  const Reply reply = f.post(kPolicy, policyRequest("MAC-1"));
  // Objects come wrapped in one-element arrays, as the real service sends them.
  EXPECT_TRUE(ServiceFixture::body(reply)["PCMonitorInfo"].is_array());
  const auto answer = decodeLikeWardend(reply);
  ASSERT_TRUE(answer.pcMonitorInfo && answer.pcMonitorInfo->data);
  EXPECT_EQ(answer.pcMonitorInfo->status, "success");
  const tg::DataClass& d = *answer.pcMonitorInfo->data;
  EXPECT_EQ(d.id, dbID);
  EXPECT_EQ(d.userID, anna.userId);
  EXPECT_GT(d.childID.value_or(0), 0);
  EXPECT_EQ(d.monitorActive, true);
  EXPECT_EQ(d.deviceActive, true);
  // Setting up the device does not count as a change by the parent, so the flag starts out false.
  EXPECT_EQ(d.parameterModified, false);
  EXPECT_EQ(d.mainswitchGaming, false);
  EXPECT_EQ(d.extensionRequest, "");
  // The answer while no release has been published; the release test sees this number change.
  EXPECT_EQ(d.latestVersion, 1.0);
  EXPECT_EQ(d.mainSwitchOnOff, 0);
  EXPECT_EQ(d.mandatoryBreakDuration, 0);
  EXPECT_EQ(d.extensionAutoAllowed, false);
  EXPECT_EQ(d.timezone, "Europe/Berlin");
  EXPECT_EQ(d.serverTime, kStartTime);
  // Unset times of day are left out, so Wardend uses its "not set" defaults.
  EXPECT_FALSE(d.screenOffStart || d.screenOffStop || d.mainswitchTimer || d.mainSwitchAutoOnTime ||
               d.mainSwitchAutoOffTime || d.school_hour_start || d.school_hour_stop);
  // The screen-time verdict comes with the answer to a usage report, not with that to a policy
  // request.
  EXPECT_FALSE(answer.validateScreenTime.has_value());
}

TEST_P(ServiceTest, ParameterModifiedIsCarriedOnceByAUsageReportAnswer) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  // Times of day are minutes since midnight: 1320 is 22:00 and 420 is 07:00, so this screen-off
  // time runs over midnight.
  const Reply changed =
      f.api("POST", "/api/devices/" + std::to_string(dbID) + "/policy", anna.token,
            {{"mainswitch_gaming", true},
             {"screen_off_start", 1320},
             {"screen_off_stop", 420},
             {"mainswitch_timer", 30},
             {"mandatoryBreakDuration", 10}});
  ASSERT_EQ(changed.status, 200) << changed.body;

  // The policy request shows the change but does not use it up.
  auto policy = decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1")));
  EXPECT_EQ(policy.pcMonitorInfo->data->parameterModified, true);
  EXPECT_EQ(policy.pcMonitorInfo->data->mainswitchGaming, true);

  // This is the answer that uses the flag up: it carries true together with the new settings, and
  // the service then clears it.
  auto report = decodeLikeWardend(f.post(kPolicy, usageReport(anna, dbID, kStartTime)));
  const tg::DataClass& d = *report.pcMonitorInfo->data;
  EXPECT_EQ(d.parameterModified, true);
  EXPECT_EQ(d.mainswitchGaming, true);
  EXPECT_EQ(d.screenOffStart, 1320);
  EXPECT_EQ(d.screenOffStop, 420);
  EXPECT_EQ(d.mainswitchTimer, 30);
  EXPECT_EQ(d.mandatoryBreakDuration, 10);

  // The flag is gone but the settings stay, so a Mac that missed the flag would still get the
  // right values.
  report = decodeLikeWardend(f.post(kPolicy, usageReport(anna, dbID, kStartTime + 11)));
  EXPECT_EQ(report.pcMonitorInfo->data->parameterModified, false);
  EXPECT_EQ(report.pcMonitorInfo->data->mainswitchGaming, true);

  // Clearing a setting with null leaves the member out again.
  ASSERT_EQ(f.api("POST", "/api/devices/" + std::to_string(dbID) + "/policy", anna.token,
                  {{"mainswitch_timer", nullptr}})
                .status,
            200);
  // Clearing a setting is a change like any other and raises the flag again. This report has no
  // lastUsed, yet its answer carries the flag too.
  report = decodeLikeWardend(f.post(kPolicy, usageReport(anna, dbID, std::nullopt)));
  EXPECT_EQ(report.pcMonitorInfo->data->parameterModified, true);
  EXPECT_FALSE(report.pcMonitorInfo->data->mainswitchTimer.has_value());
}

TEST_P(ServiceTest, UsageReportsAreSummedAndAnsweredWithTheVerdict) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  // The allowance is in minutes, so 2 means 120 seconds.
  ASSERT_EQ(f.api("POST", "/api/devices/" + std::to_string(dbID) + "/policy", anna.token,
                  {{"daily_allowance", 2}})
                .status,
            200);
  tg::JSONResponse answer;
  // Makes 13 reports 11 seconds apart. The first has nothing before it to count from, so the 12
  // gaps give 132 seconds; answer keeps the last reply for the checks below.
  for (int i = 0; i <= 12; ++i) {
    answer = decodeLikeWardend(f.post(kPolicy, usageReport(anna, dbID, f.clock.now())));
    ASSERT_TRUE(answer.validateScreenTime && answer.validateScreenTime->data);
    EXPECT_EQ(answer.validateScreenTime->status, "success");
    f.clock.advance(11);
  }
  const tg::VSTDataClass& verdict = *answer.validateScreenTime->data;
  EXPECT_EQ(verdict.allowed, false);  // 132 seconds used of 120
  EXPECT_EQ(verdict.cumulativeAllowed, false);
  // No break length is set, so the break rule has nothing to forbid, even with the allowance used
  // up.
  EXPECT_EQ(verdict.mandatoryBreakAllowed, true);
  // The loop advances the clock once more after the last report, so that report was made 11
  // seconds ago.
  EXPECT_EQ(verdict.lastUsed, f.clock.now() - 11);

  const json usage = ServiceFixture::body(
      f.api("GET", "/api/devices/" + std::to_string(dbID) + "/usage", anna.token));
  EXPECT_EQ(usage["data"]["usedSeconds"], 132);
  EXPECT_EQ(usage["data"]["verdict"]["allowed"], false);
  // The usage answer tells what the device's view tells of today, also once the day is over.
  const auto expectUsageAsInTheView = [&] {
    // Builds the expected answer from the device view and compares whole objects, so a member
    // missing or added on either side fails as well as a wrong value.
    const std::string device = "/api/devices/" + std::to_string(dbID);
    const json view = ServiceFixture::body(f.api("GET", device, anna.token))["data"];
    json expected = view["usage"];
    expected["verdict"] = view["verdict"];
    for (const char* key : {"daily_allowance", "break_after", "mandatoryBreakDuration"}) {
      expected[key] = view["policy"][key];
    }
    expected["today"] = view["today"];
    expected["serverTime"] = view["serverTime"];
    EXPECT_EQ(ServiceFixture::body(f.api("GET", device + "/usage", anna.token))["data"], expected);
  };
  expectUsageAsInTheView();

  // A report without lastUsed still gets a verdict (Wardend would otherwise stop sending it).
  answer = decodeLikeWardend(f.post(kPolicy, usageReport(anna, dbID, std::nullopt)));
  EXPECT_TRUE(answer.validateScreenTime.has_value());

  // A whole day later, so the reports above belong to yesterday and both answers must have moved
  // on to the new day in the same way.
  f.clock.advance(86400);
  expectUsageAsInTheView();
}

TEST_P(ServiceTest, ToggleMonitorForms) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1", "Ben", "");
  // Asks the service anew on each call, so each check sees what is stored at that moment.
  auto policy = [&] {
    return *decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1"))).pcMonitorInfo->data;
  };
  EXPECT_EQ(policy().timezone, "");

  // Time-zone report at start-up.
  EXPECT_EQ(
      ServiceFixture::body(
          f.post(kToggle, {{"userId", anna.userId}, {"dbID", dbID}, {"timezone", "Asia/Tokyo"}}))
          .value("status", ""),
      "success");
  // The timezone member alone was sent, and the report was taken without a monitorActive.
  EXPECT_EQ(policy().timezone, "Asia/Tokyo");
  // A text that names no time zone is refused, even one shaped like a path.
  EXPECT_EQ(
      errorMessage(f.post(
          kToggle, {{"userId", anna.userId}, {"dbID", dbID}, {"timezone", "../../etc/passwd"}})),
      "unknown time zone");

  // Automatic free time: monitor off with the switch time the Mac names, which is when it
  // began (17:50 in Tokyo).
  ASSERT_EQ(f.api("POST", "/api/devices/" + std::to_string(dbID) + "/policy", anna.token,
                  {{"mainSwitchAutoOnTime", 17 * 60 + 50}})
                .status,
            200);
  // The Mac can be named by its child's ID as well as by dbID or uuid; the three calls in this
  // test use one form each.
  const std::int64_t childId = policy().childID.value();
  // The clock stands at 09:00 UTC, which is 18:00 in Tokyo. Free time began at 17:50, ten minutes
  // or 600 seconds ago, so the Mac names that moment and not the present one.
  f.post(kToggle, {{"userId", anna.userId},
                   {"childId", childId},
                   {"monitorActive", "0"},
                   {"mainSwitchOnOff", kStartTime - 600}});
  EXPECT_EQ(policy().monitorActive, false);
  EXPECT_EQ(policy().mainSwitchOnOff, kStartTime - 600);

  // Free time over: monitor on by uuid, switched now.
  f.clock.advance(100);
  // No switch time is sent this time, so the service takes its own clock, which is now 100 seconds
  // past the start.
  f.post(kToggle, {{"userId", anna.userId}, {"uuid", "MAC-1"}, {"monitorActive", "1"}});
  EXPECT_EQ(policy().monitorActive, true);
  EXPECT_EQ(policy().mainSwitchOnOff, kStartTime + 100);

  // Another account's user ID changes nothing.
  const Parent bert = f.registerParent("bert@example.org");
  // Bert's account exists and so does the Mac, but they do not belong together; the answer is the
  // same as for a Mac nobody registered.
  EXPECT_EQ(errorMessage(f.post(
                kToggle, {{"userId", bert.userId}, {"uuid", "MAC-1"}, {"monitorActive", "0"}})),
            "not registered");
  EXPECT_EQ(policy().monitorActive, true);
}

TEST_P(ServiceTest, AMacSwitchesMonitoringOffOnlyWhenItsAutomaticFreeTimeBegins) {
  const Parent anna = f.registerParent("anna@example.org");
  // The clock is not advanced in this test, so each case is decided at 09:00 in the device's zone,
  // Etc/UTC.
  struct Case {
    const char* what;
    std::vector<json> changes;  // the parent's, in order, at 09:00 UTC
    bool switched;
  };
  // Free time starting at 08:00 with a timer of 90 minutes lasts until 09:30 and is still on at
  // 09:00; with 30 minutes it ended at 08:30. An off time works the same way: 10:00 is still to
  // come, 08:30 is past. A start at 09:01 is accepted, one at 09:30 is not. In the last case the
  // parent switched at 09:00, after the start at 08:00, and the parent's choice stands.
  const Case cases[] = {
      {"no automatic free time", {}, false},
      {"before it begins", {{{"mainSwitchAutoOnTime", 9 * 60 + 30}}}, false},
      {"as it begins", {{{"mainSwitchAutoOnTime", 9 * 60}}}, true},
      {"the Mac's clock a little ahead", {{{"mainSwitchAutoOnTime", 9 * 60 + 1}}}, true},
      {"within its timer", {{{"mainSwitchAutoOnTime", 8 * 60}, {"mainswitch_timer", 90}}}, true},
      {"after its timer", {{{"mainSwitchAutoOnTime", 8 * 60}, {"mainswitch_timer", 30}}}, false},
      {"before the off time",
       {{{"mainSwitchAutoOnTime", 8 * 60}, {"mainSwitchAutoOffTime", 10 * 60}}},
       true},
      {"after the off time",
       {{{"mainSwitchAutoOnTime", 8 * 60}, {"mainSwitchAutoOffTime", 8 * 60 + 30}}},
       false},
      {"switched by the parent since it began",
       {{{"mainSwitchAutoOnTime", 8 * 60}},
        {{"monitor_active", false}},
        {{"monitor_active", true}}},
       false},
  };
  int number = 0;
  for (const Case& c : cases) {
    // Each case has a new Mac, so no policy or switch time carries over from the case before.
    const std::string uuid = "MAC-" + std::to_string(++number);
    const std::int64_t dbID = f.addDevice(anna, uuid);
    const std::string device = "/api/devices/" + std::to_string(dbID);
    // The changes are separate requests because their order matters: the parent's switching off
    // and on again must both be seen.
    for (const json& change : c.changes) {
      ASSERT_EQ(f.api("POST", device + "/policy", anna.token, change).status, 200) << c.what;
    }
    const Reply reply =
        f.post(kToggle, {{"userId", anna.userId}, {"uuid", uuid}, {"monitorActive", "0"}});
    EXPECT_EQ(reply.status, c.switched ? 200 : 403) << c.what;
    const json view = ServiceFixture::body(f.api("GET", device, anna.token))["data"];
    // A refused switch must leave monitoring on; the status alone would not show whether it was
    // stored.
    EXPECT_EQ(view["policy"]["monitor_active"], !c.switched) << c.what;
    ASSERT_EQ(f.api("DELETE", device, anna.token).status, 200);  // room for the next case's Mac
  }
}

TEST_P(ServiceTest, BadInputGetsAFailureInTheEnvelopeAndChangesNothing) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  // Bodies are raw text because several are not valid JSON or not an object. The last one is 70
  // KiB of spaces, which is not JSON either, but the answer is "request too large", so the size is
  // checked before the text is parsed.
  const struct {
    std::string path;
    std::string body;
    std::string message;
  } cases[] = {
      {kPolicy, "{\"uuid\":", "bad request: the body is not a JSON object"},
      {kPolicy, "[1,2]", "bad request: the body is not a JSON object"},
      {kPolicy, "", "bad request: the body is not a JSON object"},
      {kPolicy, R"({"userId":1,"dbID":"1"})", "bad request: dbID must be a whole number"},
      {kPolicy, R"({"userId":1,"dbID":1,"lastUsed":1.5})",
       "bad request: lastUsed must be a whole number"},
      {kPolicy, R"({"dbID":1})", "bad request: userId is missing"},
      {kPolicy, R"({"deviceType":"MacOs"})", "bad request: uuid is missing"},
      {kPolicy, R"({"userId":1,"dbID":99999})", "not registered"},
      {kToggle, R"({"userId":1,"uuid":"MAC-1","monitorActive":"yes"})",
       "bad request: monitorActive must be 0, 1, true or false"},
      {kExtension, R"({"dbID":1,"type":"other"})", "unknown type"},
      {kExtension, R"({"dbID":99999,"type":"extension"})", "not registered"},
      {std::string(tep::kGetInfo), R"({"username":["a"],"password":"x"})",
       "bad request: username must be a text"},
      {std::string(tep::kUpdateDeviceInfo), std::string(70 * 1024, ' '), "request too large"},
  };
  for (const auto& c : cases) {
    const Reply reply = f.postText(c.path, c.body);
    EXPECT_NE(reply.status, 200) << c.body;
    const json body = ServiceFixture::body(reply);
    ASSERT_TRUE(body.is_object()) << reply.body;
    // On the policy path the failure lies in the one-element array PCMonitorInfo; the other paths
    // have it at the top level.
    const json& envelope = c.path == kPolicy ? body["PCMonitorInfo"][0] : body;
    EXPECT_EQ(envelope.value("status", ""), "failure") << c.body;
    EXPECT_EQ(envelope.value("errorMessage", ""), c.message) << c.body;
  }

  // A policy change with one bad member stores none of the others.
  const std::string path = "/api/devices/" + std::to_string(dbID) + "/policy";
  // Each body pairs a good member with a bad one: 1440 is one past the last minute of the day,
  // 1439; "60" is a text and not a number; the others name an unknown setting and an unknown zone.
  for (const json& bad : {json{{"mainswitch_gaming", true}, {"screen_off_start", 1440}},
                          json{{"mainswitch_gaming", true}, {"daily_allowance", "60"}},
                          json{{"mainswitch_gaming", true}, {"no_such_setting", 1}},
                          json{{"mainswitch_gaming", true}, {"timezone", "Mars/Base"}}}) {
    EXPECT_EQ(f.api("POST", path, anna.token, bad).status, 400) << bad.dump();
  }
  // The good member must not have been stored, and the flag must not tell the Mac of a change that
  // was refused.
  const auto policy = decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1")));
  EXPECT_EQ(policy.pcMonitorInfo->data->mainswitchGaming, false);
  EXPECT_EQ(policy.pcMonitorInfo->data->parameterModified, false);
}

// ------------------------------------------------------------------ extension requests

TEST_P(ServiceTest, ExtensionRequestWaitsForTheParentsDecision) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  const json request{{"dbID", dbID}, {"type", "extension"}};
  // Sends the same request each time and returns its state: "RQ" while it is open, then the
  // parent's decision, "AL" or "RE". An answer without data gives an empty text.
  const auto ask = [&] {
    const auto answer = decodeLikeWardend(f.post(kExtension, request));
    EXPECT_EQ(answer.status, "success");
    return answer.data ? answer.data->extensionRequest.value_or("") : "";
  };
  EXPECT_EQ(ask(), "RQ");
  f.clock.advance(8);
  EXPECT_EQ(ask(), "RQ");  // the same request, still open

  const json list = ServiceFixture::body(f.api("GET", "/api/extensions", anna.token))["data"];
  // One entry after two calls shows that asking again did not open a second request.
  ASSERT_EQ(list.size(), 1u);
  const std::string decide = "/api/extensions/" + std::to_string(list[0]["id"].get<int>());
  EXPECT_EQ(f.api("POST", decide, anna.token, {{"decision", "AL"}}).status, 200);
  EXPECT_EQ(ask(), "AL");
  // The decision reaches the Mac by three ways: its own request, the policy answer and the usage
  // report answer.
  EXPECT_EQ(decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1")))
                .pcMonitorInfo->data->extensionRequest,
            "AL");
  EXPECT_EQ(decodeLikeWardend(f.post(kPolicy, usageReport(anna, dbID, f.clock.now())))
                .pcMonitorInfo->data->extensionRequest,
            "AL");
  // A request that has been decided keeps its decision; a second one conflicts.
  EXPECT_EQ(f.api("POST", decide, anna.token, {{"decision", "RE"}}).status, 409);

  // Once the request's time is over, the next dialog opens a new one; refused this time.
  f.clock.advance(f.options.extensionWindow);
  EXPECT_EQ(ask(), "RQ");
  const json second = ServiceFixture::body(f.api("GET", "/api/extensions", anna.token))["data"];
  // The old request stays in the list, and the newest comes first, so second[0] is the one just
  // opened.
  ASSERT_EQ(second.size(), 2u);
  f.api("POST", "/api/extensions/" + std::to_string(second[0]["id"].get<int>()), anna.token,
        {{"decision", "RE"}});
  EXPECT_EQ(ask(), "RE");

  // Another parent cannot decide it, and bad decisions are refused.
  const Parent bert = f.registerParent("bert@example.org");
  // Another parent gets the answer for an unknown ID, not one saying that the request exists.
  EXPECT_EQ(f.api("POST", decide, bert.token, {{"decision", "AL"}}).status, 404);
  // This request is already decided, yet the answer is 400 and not 409, so the decision's text is
  // checked before the request's state.
  EXPECT_EQ(f.api("POST", decide, anna.token, {{"decision", "yes"}}).status, 400);
}

// ------------------------------------------------------------------ social login

TEST_P(ServiceTest, SocialLoginNeedsTheParentsApprovalOnce) {
  const Parent anna = f.registerParent("anna@example.org", "pw", "Anna");
  f.addDevice(anna, "MAC-1");
  // First step: asks whether the address may sign in on this Mac, which also leaves a request for
  // the parent to decide.
  const auto auth = [&](const std::string& email, const std::string& uuid) {
    return ServiceFixture::body(
        f.post(std::string(tep::kPcSocialLoginAuth), {{"email", email},
                                                      {"uuid", uuid},
                                                      {"login_request", "RQ"},
                                                      {"system", "MacOS"},
                                                      {"role", "C"}}));
  };
  // Second step: completes the login, which succeeds only once the parent has approved that Mac. A
  // new device marks its request with the type "login".
  const auto reg = [&](const std::string& uuid, bool newDevice) {
    json request{{"user_id", anna.userId}, {"uuid", uuid}, {"role", "C"}, {"system", "MacOS"}};
    if (newDevice) request["type"] = "login";
    return ServiceFixture::body(f.post(std::string(tep::kSocialReg), request));
  };

  // An address without an account is answered like one whose Mac is new (see the hardening
  // tests); nothing is waiting for it, so the login cannot be completed.
  const json unknown = auth("nobody@example.org", "MAC-2");
  EXPECT_EQ(unknown["data"]["status"], "new device");

  // For a Mac of this account the status is the text "true", not a JSON boolean, and the user ID
  // comes along.
  const json known = auth("anna@example.org", "MAC-1");
  EXPECT_EQ(known["data"]["status"], "true");
  EXPECT_EQ(known["data"]["userId"], anna.userId);
  const json fresh = auth("anna@example.org", "MAC-2");
  EXPECT_EQ(fresh["data"]["status"], "new device");

  // The request is waiting but undecided, which is not enough.
  EXPECT_EQ(reg("MAC-2", true).value("errorMessage", ""), "not authorized");

  const json pending = ServiceFixture::body(f.api("GET", "/api/social-logins", anna.token))["data"];
  // The known Mac's login waits for approval as well, so there are two entries and not one.
  ASSERT_EQ(pending.size(), 2u);
  // Picks the entry by its uuid, so the test does not depend on the order of the list.
  const json& mac2 = pending[0]["uuid"] == "MAC-2" ? pending[0] : pending[1];
  EXPECT_EQ(f.api("POST", "/api/social-logins/" + std::to_string(mac2["id"].get<int>()), anna.token,
                  {{"decision", "AL"}})
                .status,
            200);
  // An approval counts for one Mac only: the one given to MAC-2 does not let MAC-1 in.
  EXPECT_EQ(reg("MAC-1", false).value("errorMessage", ""), "not authorized");  // not approved

  const json approved = reg("MAC-2", true);
  ASSERT_EQ(approved.value("status", ""), "success") << approved.dump();
  EXPECT_EQ(approved["data"]["userFirstname"], "Anna");
  const std::string token = approved["data"]["accessToken"];
  // The first successful login spent the approval; the same Mac would need a new one.
  EXPECT_EQ(reg("MAC-2", true).value("errorMessage", ""), "not authorized");  // used up

  // The token works for the device setup that follows.
  f.addDevice(Parent{anna.userId, token}, "MAC-2");
}

// ------------------------------------------------------------------ releases and the API

bool verifiesWithOpenSSL(const std::string& publicKeyHex, const std::string& data,
                         const std::string& signatureHex) {
  // Text that is not valid hex counts as a signature that does not verify.
  const auto key = fromHex(publicKeyHex);
  const auto signature = fromHex(signatureHex);
  if (!key || !signature) return false;
  // Gives null when the key has the wrong length; the check for null below then ends the
  // verification before the key is used.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes the whole message at once and has no separate digest, so the digest argument is
  // null and the one-shot call is used. Only 1 means a valid signature; other results cover both a
  // mismatch and an error.
  const bool ok =
      pkey != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  // Both free functions accept null, so one way out serves success and failure alike.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST_P(ServiceReleases, ThePublisherPublishesASignedArchive) {
  ServiceOptions options;
  options.publisherEmail = "maker@example.org";
  // A fixed seed of 64 hex digits, or 32 bytes, gives the same key pair on every run.
  options.releaseKey = ReleaseKey::fromSeedHex(std::string(64, '7'));
  // The options are copied in, so the test can still read the public key from its own copy below.
  ServiceFixture f(options, GetParam());
  if (!f.ready()) GTEST_SKIP() << f.skipReason;
  const Parent maker = f.registerParent("maker@example.org");
  const Parent anna = f.registerParent("anna@example.org");
  f.addDevice(anna, "MAC-1");

  // Nothing is published yet. The download needs no token, so the answer is 404 and not 401.
  EXPECT_EQ(f.service->handle("GET", std::string(tep::kUpdateArchive), "", "").status, 404);
  const json release{{"version", 1.1}, {"archive", "UEsDBAo="}};  // base64 of "PK\3\4\n"
  // Anna's token is valid, but her address is not the publisher's, so she is refused with 403 and
  // not 401.
  EXPECT_EQ(f.api("POST", "/api/releases", anna.token, release).status, 403);
  // "%%" is not base64. It comes from the publisher, so the archive itself is the reason for the
  // refusal.
  EXPECT_EQ(
      f.api("POST", "/api/releases", maker.token, {{"version", 1.1}, {"archive", "%%"}}).status,
      400);
  const Reply published = f.api("POST", "/api/releases", maker.token, release);
  ASSERT_EQ(published.status, 200) << published.body;

  const Reply archive = f.service->handle("GET", std::string(tep::kUpdateArchive), "", "");
  const Reply signature = f.service->handle("GET", std::string(tep::kUpdateSignature), "", "");
  EXPECT_EQ(archive.body, std::string("PK\3\4\n"));
  // An Ed25519 signature has 64 bytes, sent as 128 hex digits.
  EXPECT_EQ(signature.body.size(), 128u);
  EXPECT_TRUE(
      verifiesWithOpenSSL(options.releaseKey->publicKeyHex(), archive.body, signature.body));
  // One byte more must break the signature; otherwise the check above would prove nothing.
  EXPECT_FALSE(
      verifiesWithOpenSSL(options.releaseKey->publicKeyHex(), archive.body + "x", signature.body));
  // The published version now reaches the Mac in its policy answer.
  EXPECT_EQ(
      decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1"))).pcMonitorInfo->data->latestVersion,
      1.1);
}

TEST_P(ServiceTest, ParentApiNeedsATokenAndSeesOnlyItsOwnDevices) {
  const Parent anna = f.registerParent("anna@example.org", "pw");
  const Parent bert = f.registerParent("bert@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  const std::string device = "/api/devices/" + std::to_string(dbID);

  // A missing token and an unknown one get the same status.
  EXPECT_EQ(f.service->handle("GET", "/api/devices", "", "").status, 401);
  EXPECT_EQ(f.api("GET", "/api/devices", "0123").status, 401);
  // A device of another family is answered as not found, so its ID is not confirmed.
  EXPECT_EQ(f.api("GET", device, bert.token).status, 404);
  EXPECT_EQ(f.api("POST", device + "/delete", bert.token).status, 404);
  EXPECT_EQ(ServiceFixture::body(f.api("GET", "/api/devices", bert.token))["data"].size(), 0u);

  const json mine = ServiceFixture::body(f.api("GET", "/api/devices", anna.token))["data"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["name"], "Mac of Ben");

  // Login through the API gives a token of its own; logging out ends only that one.
  const json login = ServiceFixture::body(f.service->handle(
      "POST", "/api/login", R"({"email":"anna@example.org","password":"pw"})", ""));
  const std::string second = login["data"]["accessToken"];
  EXPECT_EQ(f.api("POST", "/api/logout", second).status, 200);
  EXPECT_EQ(f.api("GET", "/api/devices", second).status, 401);
  // Logging out ended the second token; the one from registration still works.
  EXPECT_EQ(f.api("GET", "/api/devices", anna.token).status, 200);

  // Tokens expire.
  f.clock.advance(f.options.tokenLifetime);
  // The clock moves by exactly the lifetime, so a token is already invalid at that moment and not
  // only after it.
  EXPECT_EQ(f.api("GET", "/api/devices", anna.token).status, 401);
}

TEST_P(ServiceTest, NoRouteWithAnIdReachesAnotherFamilysDeviceOrRequest) {
  const Parent anna = f.registerParent("anna@example.org");
  const Parent bert = f.registerParent("bert@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  // Gives Anna one extension request and one waiting social login, so each kind of ID in the table
  // below exists.
  f.post(kExtension, {{"dbID", dbID}, {"type", "extension"}});
  f.post(std::string(tep::kPcSocialLoginAuth),
         {{"email", "anna@example.org"}, {"uuid", "MAC-NEW"}, {"role", "C"}});
  // Returns the ID of the one entry Anna's list should hold. If the list is empty the check fails
  // and an empty text is returned, so data[0] is not read.
  const auto onlyId = [&](const std::string& list) {
    const json data = ServiceFixture::body(f.api("GET", list, anna.token))["data"];
    EXPECT_EQ(data.size(), 1u) << list << " " << data.dump();
    return data.empty() ? std::string() : std::to_string(data[0]["id"].get<std::int64_t>());
  };
  const std::string device = "/api/devices/" + std::to_string(dbID);
  const std::string extension = "/api/extensions/" + onlyId("/api/extensions");
  const std::string social = "/api/social-logins/" + onlyId("/api/social-logins");

  struct Case {
    const char* method;
    std::string path;
    json body;
    const char* refusal;  // the same as for an id that does not exist
  };
  // Covers reading, changing and deleting, with deletion both as DELETE and as a POST to /delete.
  // The bodies are valid, so a refusal can come only from whose ID it is. A null body is sent as
  // empty text.
  const Case cases[] = {
      {"GET", device, nullptr, "unknown device"},
      {"GET", device + "/usage", nullptr, "unknown device"},
      {"POST", device + "/policy", {{"mainswitch_gaming", true}}, "unknown device"},
      {"POST", device + "/delete", nullptr, "unknown device"},
      {"DELETE", device, nullptr, "unknown device"},
      {"POST", extension, {{"decision", "AL"}}, "unknown request"},
      {"POST", social, {{"decision", "AL"}}, "unknown request"},
  };
  for (const Case& c : cases) {
    const Reply reply = f.api(c.method, c.path, bert.token, c.body);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(errorMessage(reply), c.refusal) << c.method << " " << c.path;
  }
  // The lists take no ID, so for Bert they are simply empty.
  for (const char* list : {"/api/devices", "/api/extensions", "/api/social-logins"}) {
    EXPECT_TRUE(ServiceFixture::body(f.api("GET", list, bert.token))["data"].empty()) << list;
  }

  // Anna's device and requests are as they were.
  const json mine = ServiceFixture::body(f.api("GET", device, anna.token))["data"];
  // A 404 could still hide a change that was made, so the stored state is read back with Anna's
  // own token.
  EXPECT_EQ(mine["policy"]["mainswitch_gaming"], false);
  EXPECT_EQ(mine["policy"]["parameter_modified"], false);
  EXPECT_EQ(ServiceFixture::body(f.api("GET", "/api/extensions", anna.token))["data"][0]["state"],
            "RQ");
  EXPECT_EQ(
      ServiceFixture::body(f.api("GET", "/api/social-logins", anna.token))["data"][0]["state"],
      "RQ");
}

TEST_P(ServiceTest, ParentDeletesADeviceAndWardendIsToldItIsNotRegistered) {
  const Parent anna = f.registerParent("anna@example.org");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1");
  // An open request is made first, to show that it goes away together with the device.
  f.post(kExtension, {{"dbID", dbID}, {"type", "extension"}});
  EXPECT_EQ(f.api("DELETE", "/api/devices/" + std::to_string(dbID), anna.token).status, 200);
  EXPECT_EQ(decodeLikeWardend(f.post(kPolicy, policyRequest("MAC-1"))).pcMonitorInfo->errorMessage,
            "not registered");
  EXPECT_TRUE(ServiceFixture::body(f.api("GET", "/api/extensions", anna.token))["data"].empty());
}

TEST_F(SqliteServiceTest, ReadsOutsideAChangeLeaveNoReadOpen) {
  const Parent anna = f.registerParent("anna@example.org", "pw");
  f.addDevice(anna, "MAC-1");
  f.addDevice(anna, "MAC-2");
  // From here on come reads that change no policy or usage, over one row and over several, each of
  // which must finish its statement.
  f.post(std::string(tep::kDeviceInfo), {{"uuid", "MAC-1"}});
  f.post(std::string(tep::kGetInfo), {{"username", "anna@example.org"}, {"password", "pw"}});
  f.api("GET", "/api/devices", anna.token);
  f.api("GET", "/api/social-logins", anna.token);

  // A read still open would hold its snapshot and keep the log from being emptied.
  SqliteDb other(f.dbFile.string());
  const auto busy = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)").first([](Statement& row) {
    return row.integer(0);
  });
  EXPECT_EQ(busy, 0);
}

TEST_P(ServiceTest, ARestartKeepsAccountsTokensDevicesPoliciesAndUsage) {
  const Parent anna = f.registerParent("anna@example.org", "pw");
  const std::int64_t dbID = f.addDevice(anna, "MAC-1", "Ben", "Europe/Berlin");
  f.api("POST", "/api/devices/" + std::to_string(dbID) + "/policy", anna.token,
        {{"mainswitch_youtube", true}, {"daily_allowance", 90}});
  // Five reports 10 seconds apart have four gaps between them, which gives the 40 seconds expected
  // below.
  for (int i = 0; i < 5; ++i) {
    f.post(kPolicy, usageReport(anna, dbID, f.clock.now()));
    f.clock.advance(10);
  }

  // Builds a new database object and a new service on the same store, so whatever is right below
  // was read from storage and not from memory.
  f.restart();

  // The token from before the restart is used without a new login, so this also shows that tokens
  // are kept.
  const json device =
      ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(dbID), anna.token));
  ASSERT_EQ(device.value("status", ""), "success") << device.dump();
  EXPECT_EQ(device["data"]["policy"]["mainswitch_youtube"], true);
  EXPECT_EQ(device["data"]["policy"]["daily_allowance"], 90);
  EXPECT_EQ(device["data"]["policy"]["parameter_modified"], false);  // carried before the restart
  EXPECT_EQ(device["data"]["usage"]["usedSeconds"], 40);
  EXPECT_EQ(device["data"]["policy"]["timezone"], "Europe/Berlin");
  // A fresh login checks the stored password, which the old token would not need.
  EXPECT_EQ(
      ServiceFixture::body(f.post(std::string(tep::kGetInfo), {{"username", "anna@example.org"},
                                                               {"password", "pw"},
                                                               {"uuid", "MAC-1"},
                                                               {"role", "C"},
                                                               {"system", "MacOS"}}))
          .value("status", ""),
      "success");
}

// storeName ends each test's name with Sqlite or Postgres, so one store can be picked with a
// filter. Without a PostgreSQL cluster the second half is skipped, not failed.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);
// A suite of its own needs its own instantiation; without it GoogleTest would not run the release
// test on either store.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceReleases,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

}  // namespace
}  // namespace tg::service::testing
