// What tgservice does against strangers on the network: ids that cannot be guessed, tokens that
// reach only what they were issued for, login limits, security headers, methods and file modes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <regex>

#include "common/endpoints.h"
#include "service/account_endpoints.h"
#include "service/device_cookies.h"
#include "service/service.h"
#include "service/store.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

namespace tep = tg::endpoints;
using json = nlohmann::json;

class HardeningTest : public EachStoreTest {};

// What only an SQLite file shows.
class SqliteHardeningTest : public ::testing::Test {
 protected:
  ServiceFixture f;
};

class LoginLimiting : public ::testing::TestWithParam<StoreKind> {};
class ReleaseUploads : public ::testing::TestWithParam<StoreKind> {};
class AddressLimits : public ::testing::TestWithParam<StoreKind> {};

TEST_F(SqliteHardeningTest, NewIdsAreLargeRandomAndExactAsJsonNumbers) {
  const Parent anna = f.registerParent("anna@example.org");
  const Parent bert = f.registerParent("bert@example.org");
  const std::int64_t first = f.addDevice(anna, "MAC-1", "Ben");
  const std::int64_t second = f.addDevice(anna, "MAC-2", "Cleo");
  const json setup = ServiceFixture::body(
      f.post(std::string(tep::kUpdateDeviceInfo), {{"userId", anna.userId},
                                                   {"uuid", "MAC-3"},
                                                   {"accessToken", anna.token},
                                                   {"childName", "Dora"},
                                                   {"deviceName", "Mac of Dora"}}));
  const std::int64_t child = setup["data"].value("childId", std::int64_t{0});
  for (const std::int64_t id : {anna.userId, bert.userId, first, second, child}) {
    EXPECT_GE(id, kMinId);
    EXPECT_LT(id, kMaxId);  // below 2^53: the same number after a trip through a double
  }
  EXPECT_GT(std::abs(second - first), 1000);
  EXPECT_GT(std::abs(bert.userId - anna.userId), 1000);

  // A deleted device's id is not given out again: every id ever issued is recorded.
  EXPECT_EQ(f.api("DELETE", "/api/devices/" + std::to_string(first), anna.token).status, 200);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(f.dbFile.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM issued_ids WHERE id = ?1", -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, first);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(SqliteHardeningTest, AnOlderDatabaseKeepsItsIdsAndItsTokensLoseTheParentApi) {
  const Parent anna = f.registerParent("anna@example.org");
  f.service.reset();
  f.database.reset();
  // The file as an older service left it: small ids and tokens without a scope.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(f.dbFile.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "UPDATE tokens SET account_id = 3; UPDATE accounts SET id = 3; "
      "DROP TABLE issued_ids; ALTER TABLE tokens DROP COLUMN scope; "
      "DROP TABLE schema_migrations; DROP TABLE login_failures;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  f.restart();

  EXPECT_EQ(f.api("GET", "/api/account", anna.token).status, 401);
  const std::int64_t device = f.addDevice(Parent{3, anna.token}, "MAC-1");
  EXPECT_GE(device, kMinId);
  const json login = ServiceFixture::body(
      f.post("/api/login", {{"email", "anna@example.org"}, {"password", "secret pw"}}));
  ASSERT_EQ(login.value("status", ""), "success") << login.dump();
  EXPECT_EQ(login["data"]["userId"], 3);
  const std::string token = login["data"]["accessToken"];
  const json account = ServiceFixture::body(f.api("GET", "/api/account", token));
  EXPECT_EQ(account["data"]["userId"], 3);
}

TEST_P(HardeningTest, TokensOfTheSetupApplicationsLoginsDoNotReachTheParentApi) {
  const Parent anna = f.registerParent("anna@example.org", "pw");
  f.addDevice(anna, "MAC-1");

  // A social login, approved by the parent.
  f.post(std::string(tep::kPcSocialLoginAuth),
         {{"email", "anna@example.org"}, {"uuid", "MAC-2"}, {"role", "C"}});
  const json pending = ServiceFixture::body(f.api("GET", "/api/social-logins", anna.token))["data"];
  ASSERT_EQ(pending.size(), 1u);
  f.api("POST", "/api/social-logins/" + std::to_string(pending[0]["id"].get<std::int64_t>()),
        anna.token, {{"decision", "AL"}});
  const json social = ServiceFixture::body(f.post(
      std::string(tep::kSocialReg), {{"user_id", anna.userId}, {"uuid", "MAC-2"}, {"role", "C"}}));
  const std::string socialToken = social["data"].value("accessToken", "");
  ASSERT_FALSE(socialToken.empty()) << social.dump();

  // An e-mail login of the setup application.
  const json info = ServiceFixture::body(f.post(
      std::string(tep::kGetInfo),
      {{"username", "anna@example.org"}, {"password", "pw"}, {"uuid", "MAC-1"}, {"role", "C"}}));
  const std::string infoToken = info["data"].value("accessToken", "");
  ASSERT_FALSE(infoToken.empty()) << info.dump();

  for (const std::string& token : {socialToken, infoToken}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/account"}, {"GET", "/api/devices"}, {"POST", "/api/logout"}}) {
      EXPECT_EQ(f.api(method, path, token).status, 401) << method << " " << path;
    }
    // The setup endpoints take it.
    EXPECT_NE(f.addDevice(Parent{anna.userId, token}, "MAC-2"), 0);
  }
  EXPECT_EQ(f.api("GET", "/api/account", anna.token).status, 200);  // registration's token
}

TEST_P(LoginLimiting, FailedLoginsPerAccountAndPerAddressAreRefusedUntilTheWindowPasses) {
  ServiceOptions options;
  options.loginLimits = LoginLimits{3, 5, 600};
  ServiceFixture f(options, GetParam());
  if (!f.ready()) GTEST_SKIP() << f.skipReason;
  f.registerParent("anna@example.org", "right");
  f.registerParent("bert@example.org", "right");
  const auto login = [&](const std::string& email, const std::string& password,
                         const std::string& address) {
    return f.service->handle("POST", "/api/login",
                             json{{"email", email}, {"password", password}}.dump(), "", address);
  };

  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("anna@example.org", "wrong", "10.0.0.1").status, 401);
  // Now even the right password waits at that address, a while after the last failure; the
  // parent's own address is not held by a stranger's failures.
  const Reply limited = login("anna@example.org", "right", "10.0.0.1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "15");
  EXPECT_EQ(login("anna@example.org", "right", "10.0.0.2").status, 200);
  f.clock.advance(14);
  EXPECT_EQ(login("ANNA@example.org", "right", "10.0.0.1").header("Retry-After"), "1");
  f.clock.advance(1);
  EXPECT_EQ(login("anna@example.org", "right", "10.0.0.1").status, 200);

  // A right password clears the account's failures from its address: the count starts again.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("anna@example.org", "wrong", "10.0.0.3").status, 401);
  EXPECT_EQ(login("anna@example.org", "right", "10.0.0.3").status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("anna@example.org", "wrong", "10.0.0.3").status, 401);
  EXPECT_EQ(login("anna@example.org", "right", "10.0.0.3").status, 200);

  // One address trying many accounts (known or not) is limited as a whole.
  for (const char* email :
       {"x@example.org", "y@example.org", "bert@example.org", "z@example.org", "w@example.org"}) {
    EXPECT_EQ(login(email, "wrong", "10.0.0.9").status, 401);
  }
  EXPECT_EQ(login("bert@example.org", "right", "10.0.0.9").status, 429);
  EXPECT_EQ(login("bert@example.org", "right", "10.0.0.8").status, 200);

  // The setup application's e-mail login counts too, at its address.
  for (int i = 0; i < 3; ++i) {
    f.service->handle(
        "POST", std::string(tep::kGetInfo),
        json{{"username", "bert@example.org"}, {"password", "no"}, {"role", "C"}}.dump(), "",
        "10.0.0.7");
  }
  EXPECT_EQ(login("bert@example.org", "right", "10.0.0.7").status, 429);
  EXPECT_EQ(login("bert@example.org", "right", "10.0.0.6").status, 200);
}

// The parent at home shares the address with a child who guesses. A browser or setup application
// that has logged in to the account before holds a device cookie: it is let past the address's
// counts; any other sender is slowed (a wait after the last failure, doubled by each further
// one), never locked out for the window. A device's own failures lock out its cookie alone.
TEST_P(LoginLimiting, ADeviceCookieLetsItsDevicePastTheAddressAndOthersAreSlowedNotLockedOut) {
  ServiceOptions options;
  options.loginLimits = LoginLimits{5, 20, 900, 15};
  ServiceFixture f(options, GetParam());
  if (!f.ready()) GTEST_SKIP() << f.skipReason;
  f.registerParent("anna@example.org", "right");
  f.registerParent("bert@example.org", "right");
  const std::string home = "198.51.100.7";
  const auto login = [&](const std::string& email, const std::string& password,
                         const std::string& address, const std::string& cookie = "") {
    ProofHeaders headers;
    headers.deviceCookie = cookie;
    return f.service->handle("POST", "/api/login",
                             json{{"email", email}, {"password", password}}.dump(), "", address,
                             headers);
  };
  const auto cookieOf = [](const Reply& reply) {
    return cookieValue(reply.header("Set-Cookie"), kDeviceCookieName);
  };
  // Anna's browser at home and Bert's elsewhere have logged in before.
  const Reply annaBefore = login("anna@example.org", "right", home);
  ASSERT_EQ(annaBefore.status, 200);
  EXPECT_NE(annaBefore.header("Set-Cookie").find("; Secure; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << annaBefore.header("Set-Cookie");
  const std::string annaCookie = cookieOf(annaBefore);
  const std::string bertCookie = cookieOf(login("bert@example.org", "right", "203.0.113.9"));
  ASSERT_FALSE(annaCookie.empty());
  ASSERT_FALSE(bertCookie.empty());
  ASSERT_NE(annaCookie, bertCookie);
  std::string forged = annaCookie;
  forged.back() = forged.back() == '0' ? '1' : '0';

  // The child at home: five guesses at Anna's password, fifteen at other accounts.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("anna@example.org", "wrong", home).status, 401);
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(login("x" + std::to_string(i) + "@example.org", "wrong", home).status, 401);
  }
  struct Case {
    const char* what;
    std::string email;
    std::string address;
    std::string cookie;
    int status;
    std::string retryAfter;
  };
  const Case cases[] = {
      {"Anna's browser with its cookie", "anna@example.org", home, annaCookie, 200, ""},
      {"a browser at home without a cookie: slowed", "anna@example.org", home, "", 429, "15"},
      {"a forged cookie", "anna@example.org", home, forged, 429, "15"},
      {"Bert's cookie for Anna's account", "anna@example.org", home, bertCookie, 429, "15"},
      {"Bert's own device at that address", "bert@example.org", home, bertCookie, 200, ""},
      {"Anna elsewhere", "anna@example.org", "192.0.2.1", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = login(c.email, "right", c.address, c.cookie);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("Retry-After"), c.retryAfter);
    EXPECT_EQ(cookieOf(reply).empty(), c.status != 200) << "a login hands out a new cookie";
  }

  // Slowed, not locked: after the wait a right password is taken; each further failure doubles
  // the wait.
  f.clock.advance(15);
  EXPECT_EQ(login("anna@example.org", "right", home).status, 200);
  EXPECT_EQ(login("anna@example.org", "wrong", home).status, 401);
  EXPECT_EQ(login("anna@example.org", "right", home).header("Retry-After"), "30");

  // Guesses made with the cookie count against the cookie and lock it out for the window; the
  // account at other devices is not held by them.
  f.clock.advance(30);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login("anna@example.org", "wrong", home, annaCookie).status, 401);
  }
  const Reply locked = login("anna@example.org", "right", home, annaCookie);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.header("Retry-After"), "900");
  EXPECT_EQ(login("anna@example.org", "right", "192.0.2.1").status, 200);
  // The setup application's login hands out and takes the cookie alike.
  const auto getInfo = [&](const std::string& password, const std::string& cookie) {
    ProofHeaders headers;
    headers.deviceCookie = cookie;
    return f.service->handle(
        "POST", std::string(tep::kGetInfo),
        json{{"username", "bert@example.org"}, {"password", password}, {"role", "C"}}.dump(), "",
        home, headers);
  };
  const Reply setupWithCookie = getInfo("right", bertCookie);
  ASSERT_EQ(setupWithCookie.status, 200) << setupWithCookie.body;
  EXPECT_FALSE(cookieOf(setupWithCookie).empty());
}

TEST_P(HardeningTest, SocialLoginsAnswerKnownAndUnknownAddressesAlike) {
  const Parent anna = f.registerParent("anna@example.org");
  const Parent bert = f.registerParent("bert@example.org");
  f.addDevice(anna, "MAC-ANNA");
  const auto auth = [&](const std::string& email, const std::string& uuid,
                        const std::string& role = "C") {
    return f.post(std::string(tep::kPcSocialLoginAuth), {{"email", email},
                                                         {"uuid", uuid},
                                                         {"login_request", "RQ"},
                                                         {"system", "MacOS"},
                                                         {"role", role}});
  };
  // Each case: the same status, the same answer shape; only the id differs.
  struct Case {
    const char* email;
    const char* uuid;
    const char* role;
    int status;
    const char* verdict;  // the payload's "status", or the failure's code below
    int errorCode;
  };
  const Case cases[] = {
      {"bert@example.org", "MAC-NEW", "C", 200, "new device", 0},
      {"nobody@example.org", "MAC-NEW", "C", 200, "new device", 0},
      {"anna@example.org", "MAC-ANNA", "C", 200, "true", 0},
      {"bert@example.org", "MAC-ANNA", "C", 403, "", -102},    // another account's Mac
      {"nobody@example.org", "MAC-ANNA", "C", 403, "", -102},  // alike without an account
      {"bert@example.org", "MAC-NEW", "P", 403, "", -102},
      {"nobody@example.org", "MAC-NEW", "P", 403, "", -102},
  };
  for (const Case& c : cases) {
    const Reply reply = auth(c.email, c.uuid, c.role);
    const json body = ServiceFixture::body(reply);
    EXPECT_EQ(reply.status, c.status) << c.email << " " << c.uuid;
    if (c.status == 200) {
      EXPECT_EQ(body["data"]["status"], c.verdict) << c.email;
      ASSERT_TRUE(body["data"]["userId"].is_number_integer()) << c.email;
      const std::int64_t id = body["data"]["userId"];
      EXPECT_GE(id, kMinId);
      EXPECT_LT(id, kMaxId);
      EXPECT_EQ(body["data"].size(), 2u) << body.dump();
    } else {
      EXPECT_EQ(body.value("errorCode", 0), c.errorCode) << c.email;
      EXPECT_EQ(body.value("errorMessage", ""), "not allowed") << c.email;
    }
  }
  // The id for an address without an account stays the same, as a real one does, also after
  // a restart; it is no account's, so the login cannot be completed with it.
  const auto idOf = [&](const std::string& email) {
    return ServiceFixture::body(auth(email, "MAC-NEW"))["data"].value("userId", std::int64_t{0});
  };
  const std::int64_t standIn = idOf("nobody@example.org");
  EXPECT_EQ(idOf("Nobody@Example.org"), standIn);
  EXPECT_NE(idOf("other@example.org"), standIn);
  EXPECT_EQ(idOf("bert@example.org"), bert.userId);
  f.restart();
  EXPECT_EQ(idOf("nobody@example.org"), standIn);
  const json completion = ServiceFixture::body(
      f.post(std::string(tep::kSocialReg),
             {{"user_id", standIn}, {"uuid", "MAC-NEW"}, {"role", "C"}, {"system", "MacOS"}}));
  EXPECT_EQ(completion.value("errorMessage", ""), "not authorized");
  // Bert's list holds his one request from MAC-NEW.
  EXPECT_EQ(ServiceFixture::body(f.api("GET", "/api/social-logins", bert.token))["data"].size(),
            1u);
}

TEST_P(AddressLimits, SocialLoginsAndRegistrationsAreLimitedPerAccountAndAddress) {
  ServiceOptions options;
  options.loginLimits.window = 600;
  options.socialLoginsPerAddress = 8;
  options.openSocialLoginsPerAccount = 3;
  options.openSocialLoginsPerAddress = 2;
  options.registrationsPerAddress = 2;
  ServiceFixture f(options, GetParam());
  if (!f.ready()) GTEST_SKIP() << f.skipReason;
  const Parent anna = f.registerParent("anna@example.org");
  const auto auth = [&](const std::string& email, const std::string& uuid,
                        const std::string& address) {
    return f.service->handle(
        "POST", std::string(tep::kPcSocialLoginAuth),
        json{{"email", email}, {"uuid", uuid}, {"login_request", "RQ"}, {"role", "C"}}.dump(), "",
        address);
  };
  const auto uuids = [&] {
    const json list = ServiceFixture::body(f.api("GET", "/api/social-logins", anna.token))["data"];
    std::vector<std::string> out;
    for (const json& login : list) {
      if (login["state"] == "RQ") out.push_back(login["uuid"]);
    }
    return out;
  };
  using Uuids = std::vector<std::string>;

  // A stranger asks for five Macs from one address: the parent's list shows the newest two of
  // them, and every answer is alike.
  for (int i = 0; i < 5; ++i) {
    const Reply reply = auth("anna@example.org", "MAC-" + std::to_string(i), "10.0.9.1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(ServiceFixture::body(reply)["data"]["status"], "new device");
    f.clock.advance(1);
  }
  EXPECT_EQ(uuids(), (Uuids{"MAC-4", "MAC-3"}));
  // The child's own request that follows is shown, first.
  EXPECT_EQ(auth("anna@example.org", "MAC-CHILD", "10.0.9.2").status, 200);
  f.clock.advance(1);
  EXPECT_EQ(uuids(), (Uuids{"MAC-CHILD", "MAC-4", "MAC-3"}));
  // Asking again for a Mac that waits keeps its place and takes no other's.
  EXPECT_EQ(auth("anna@example.org", "MAC-4", "10.0.9.1").status, 200);
  f.clock.advance(1);
  EXPECT_EQ(uuids(), (Uuids{"MAC-4", "MAC-CHILD", "MAC-3"}));
  // With the list full, a request from another address takes the place of the oldest one.
  EXPECT_EQ(auth("anna@example.org", "MAC-PARENT", "10.0.9.3").status, 200);
  f.clock.advance(1);
  EXPECT_EQ(uuids(), (Uuids{"MAC-PARENT", "MAC-4", "MAC-CHILD"}));
  // The parent dismisses every request of the stranger's address at once; the others stay.
  json list = ServiceFixture::body(f.api("GET", "/api/social-logins", anna.token))["data"];
  ASSERT_EQ(list[1]["uuid"], "MAC-4");
  EXPECT_EQ(list[1]["address"], "10.0.9.1");
  auth("anna@example.org", "MAC-5", "10.0.9.1");
  f.clock.advance(1);
  EXPECT_EQ(uuids(), (Uuids{"MAC-5", "MAC-PARENT", "MAC-4"}));
  const Reply dismissed =
      f.api("POST",
            "/api/social-logins/" + std::to_string(list[1]["id"].get<std::int64_t>()) +
                "/dismiss-address",
            anna.token);
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(ServiceFixture::body(dismissed)["data"]["refused"], 2);
  EXPECT_EQ(uuids(), (Uuids{"MAC-PARENT"}));
  // Another account's token cannot dismiss them.
  const Parent bert = f.registerParent("bert@example.org");
  EXPECT_EQ(f.api("POST",
                  "/api/social-logins/" + std::to_string(list[0]["id"].get<std::int64_t>()) +
                      "/dismiss-address",
                  bert.token)
                .status,
            404);
  EXPECT_EQ(uuids(), (Uuids{"MAC-PARENT"}));

  // One address gets eight requests per window, for known and unknown addresses alike.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(auth("x@example.org", "MAC-X", "10.0.0.1").status, 200);
  for (const char* email : {"anna@example.org", "x@example.org"}) {
    const Reply limited = auth(email, "MAC-X", "10.0.0.1");
    EXPECT_EQ(limited.status, 429) << email;
    EXPECT_EQ(limited.header("Retry-After"), "600") << email;
  }
  EXPECT_EQ(auth("x@example.org", "MAC-X", "10.0.0.3").status, 200);
  f.clock.advance(600);
  EXPECT_EQ(auth("x@example.org", "MAC-X", "10.0.0.1").status, 200);

  // Registrations: two per address and window, whatever their outcome.
  const auto reg = [&](const std::string& email, const std::string& address) {
    return f.service->handle(
        "POST", std::string(tep::kRegister),
        json{{"firstname", "A"}, {"lastname", "B"}, {"email", email}, {"password", "pw"}}.dump(),
        "", address);
  };
  EXPECT_EQ(reg("one@example.org", "10.0.0.5").status, 200);
  EXPECT_EQ(reg("anna@example.org", "10.0.0.5").status, 409);
  const Reply third = reg("two@example.org", "10.0.0.5");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.header("Retry-After"), "600");
  EXPECT_EQ(reg("two@example.org", "10.0.0.6").status, 200);
  f.clock.advance(600);
  EXPECT_EQ(reg("three@example.org", "10.0.0.5").status, 200);
}

// Registrations in bulk leave accounts nobody uses: an account that has registered no device
// within a day of its registration is removed (with its tokens); one with a device stays.
TEST_P(HardeningTest, AnAccountWithoutADeviceWithinADayIsRemoved) {
  const Parent idle = f.registerParent("idle@example.org", "pw");
  const Parent used = f.registerParent("used@example.org", "pw");
  ASSERT_NE(f.addDevice(used, "MAC-1"), 0);
  const auto login = [&](const std::string& email) {
    return f.service
        ->handle("POST", "/api/login", json{{"email", email}, {"password", "pw"}}.dump(), "")
        .status;
  };
  f.clock.advance(kUnconfirmedAccountSeconds - 1);
  f.registerParent("early@example.org", "pw");
  EXPECT_EQ(login("idle@example.org"), 200) << "within the day";
  f.clock.advance(2);
  f.registerParent("later@example.org", "pw");
  EXPECT_EQ(login("idle@example.org"), 401);
  EXPECT_EQ(f.api("GET", "/api/account", idle.token).status, 401);
  EXPECT_EQ(login("used@example.org"), 200);
  EXPECT_EQ(login("early@example.org"), 200);
  // The address is free to register again.
  EXPECT_NE(f.registerParent("idle@example.org", "pw").userId, 0);
}

TEST_P(HardeningTest, ThePageAndTheAnswersCarrySecurityHeaders) {
  const Reply page = f.service->handle("GET", "/", "", "");
  ASSERT_EQ(page.status, 200);
  const std::string policy = page.header("Content-Security-Policy");
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(page.header("Strict-Transport-Security").find("max-age="), std::string::npos);
  // No inline script or style for the policy to let through.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("<style"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page.body, std::regex(R"( on[a-z]+=)")));
  for (const char* file : {"/parent.js", "/parent.css"}) {
    const Reply reply = f.service->handle("GET", file, "", "");
    EXPECT_EQ(reply.status, 200) << file;
    EXPECT_FALSE(reply.body.empty()) << file;
  }

  const Reply api = f.service->handle("GET", "/api/devices", "", "Bearer nothing");
  EXPECT_EQ(api.status, 401);
  EXPECT_NE(api.header("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  for (const Reply* reply : {&page, &api}) {
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->header("Cache-Control"), "no-store");
    EXPECT_EQ(reply->header("Referrer-Policy"), "no-referrer");
  }
}

TEST_P(HardeningTest, AWrongMethodOnAKnownPathIsAnswered405WithTheAllowedOnes) {
  struct Case {
    const char* method;
    std::string path;
    const char* allow;  // empty: 404
  };
  const Case cases[] = {
      {"GET", std::string(tep::kPCMonitorInfo), "POST"},
      {"PUT", std::string(tep::kRegister), "POST"},
      {"POST", "/", "GET"},
      {"DELETE", std::string(tep::kUpdateArchive), "GET"},
      {"GET", "/api/login", "POST"},
      {"POST", "/api/devices", "GET"},
      {"PUT", "/api/devices/12345", "GET, DELETE"},
      {"GET", "/api/devices/12345/policy", "POST"},
      {"GET", "/api/extensions/7", "POST"},
      {"GET", "/api/releases", "POST"},
      {"POST", "/api/devices/12345/usage", "GET"},
      {"GET", "/api/social-logins/7", "POST"},
      {"DELETE", "/api/logout", "POST"},
      {"GET", "/api/devices/12345/other", ""},
      {"GET", "/api/devices/abc", ""},
      {"GET", "/api//devices", ""},
      {"GET", "/api/nothing", ""},
      {"GET", "/no/such/path", ""},
  };
  for (const Case& c : cases) {
    const Reply reply = f.service->handle(c.method, c.path, "", "");
    if (*c.allow == '\0') {
      EXPECT_EQ(reply.status, 404) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(reply.status, 405) << c.method << " " << c.path;
      EXPECT_EQ(reply.header("Allow"), c.allow) << c.method << " " << c.path;
    }
  }
  // The policy endpoint's refusal keeps the shape Wardend reads.
  const json wrapped =
      ServiceFixture::body(f.service->handle("GET", std::string(tep::kPCMonitorInfo), "", ""));
  EXPECT_EQ(wrapped["PCMonitorInfo"][0]["errorMessage"], "method not allowed");
}

TEST_F(SqliteHardeningTest, TheDatabaseFilesAreTheOwnersAlone) {
  f.registerParent("anna@example.org");  // the write-ahead log exists once something is written
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((f.dbFile.string() + suffix).c_str(), &info), 0) << suffix;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_P(ReleaseUploads, AreRefusedOnTheirHeadersUnlessThePublisherSendsThem) {
  ServiceOptions options;
  options.publisherEmail = "maker@example.org";
  options.releaseKey = ReleaseKey::fromSeedHex(std::string(64, '7'));
  ServiceFixture f(options, GetParam());
  if (!f.ready()) GTEST_SKIP() << f.skipReason;
  const Parent maker = f.registerParent("maker@example.org");
  const Parent other = f.registerParent("other@example.org");
  auto& service = *f.service;
  EXPECT_EQ(service.refuseBeforeBody("POST", "/api/releases", "")->status, 401);
  EXPECT_EQ(service.refuseBeforeBody("POST", "/api/releases", "Bearer " + other.token)->status,
            403);
  EXPECT_FALSE(service.refuseBeforeBody("POST", "/api/releases", "Bearer " + maker.token));
  EXPECT_FALSE(service.refuseBeforeBody("POST", std::string(tep::kPCMonitorInfo), ""));
  EXPECT_EQ(service.bodyLimit("POST", "/api/releases"), options.maxReleaseBytes);
  EXPECT_EQ(service.bodyLimit("POST", std::string(tep::kPCMonitorInfo)), options.maxBodyBytes);
}

INSTANTIATE_TEST_SUITE_P(Stores, HardeningTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);
INSTANTIATE_TEST_SUITE_P(Stores, AddressLimits,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);
INSTANTIATE_TEST_SUITE_P(Stores, LoginLimiting,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);
INSTANTIATE_TEST_SUITE_P(Stores, ReleaseUploads,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

}  // namespace
}  // namespace tg::service::testing
