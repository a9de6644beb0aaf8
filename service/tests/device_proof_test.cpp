// The Mac's requests prove that they come from the Mac: a device whose key the parent bound is
// served only requests signed with it, fresh and never seen before; everything else is refused,
// counted as nothing and shown to the parent. On SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/endpoints.h"
#include "common/request_signature.h"
#include "common/testing/device_keys.h"
#include "service/refusals.h"
#include "service/service.h"
#include "service/tests/service_fixture.h"

namespace tg::service::testing {
namespace {

namespace tep = tg::endpoints;
using json = nlohmann::json;

const std::string kPolicy(tep::kPCMonitorInfo);
const std::string kToggle(tep::kToggleMonitor);
const std::string kExtension(tep::kExtensionRequest);
const std::string kRegistration(tep::kUpdateDeviceInfo);

class DeviceProof : public EachStoreTest {
 protected:
  void SetUp() override {
    EachStoreTest::SetUp();
    if (IsSkipped()) return;
    parent = f.registerParent("anna@example.com");
    key.emplace(std::move(*tg::testing::TestDeviceKey::generate()));
    dbID = registerMac(*key);
  }

  // The setup application's registration of the Mac, with the key's public half in its header.
  std::int64_t registerMac(const tg::DeviceSigner& signer, const std::string& uuid = "MAC-1") {
    ProofHeaders headers;
    headers.deviceKey = signer.publicKeyHex();
    const Reply reply =
        f.service->handle("POST", kRegistration, registration(uuid).dump(), "", "", headers);
    const json answer = ServiceFixture::body(reply);
    EXPECT_EQ(answer.value("status", ""), "success") << reply.body;
    return answer.contains("data") ? answer["data"].value("dbID", std::int64_t{0}) : 0;
  }
  json registration(const std::string& uuid) const {
    return {{"userId", parent.userId},     {"uuid", uuid},
            {"accessToken", parent.token}, {"childName", "Ben"},
            {"deviceName", "Mac of Ben"},  {"timezone", "Etc/UTC"}};
  }

  // A request as Wardend sends it, signed by the signer at the time (the service clock's now
  // unless given).
  Reply signedPost(const std::string& path, const std::string& body, const tg::DeviceSigner& signer,
                   std::optional<std::int64_t> time = {}) {
    const std::int64_t at = time.value_or(f.clock.now());
    ProofHeaders proof;
    proof.time = std::to_string(at);
    proof.signature = signer.sign("POST", path, at, body);
    return f.service->handle("POST", path, body, "", "", proof);
  }
  Reply send(const std::string& path, const std::string& body, const ProofHeaders& proof) {
    return f.service->handle("POST", path, body, "", "", proof);
  }

  json usageReport(bool used) const {
    json report{{"userId", parent.userId}, {"dbID", dbID}, {"permissionStatus", 0}};
    if (used) report["lastUsed"] = f.clock.now();
    return report;
  }

  // What the parent sees of the device, without the clock and the proof itself.
  json view() {
    const json answer =
        ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(dbID), parent.token));
    EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
    json data = answer.value("data", json::object());
    data.erase("serverTime");
    data.erase("proof");
    return data;
  }
  json proof() {
    const json answer =
        ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(dbID), parent.token));
    return answer["data"].value("proof", json::object());
  }
  // The parent's count of the requests refused of the kind ("count", "since", "at"; a count of
  // 0 when there is none), and of all kinds.
  json refusedOf(const std::string& kind) {
    const json seen = proof();
    for (const json& r : seen["refused"]) {
      if (r["kind"] == kind) return r;
    }
    return json{{"count", 0}};
  }
  std::int64_t refusedInAll() {
    std::int64_t all = 0;
    const json seen = proof();
    for (const json& r : seen["refused"]) all += r["count"].get<std::int64_t>();
    return all;
  }

  Parent parent;
  std::optional<tg::DeviceSigner> key;
  std::int64_t dbID = 0;
};

TEST_P(DeviceProof, ASignedReportCountsAndTheParentSeesTheKeyBound) {
  ASSERT_EQ(signedPost(kPolicy, usageReport(true).dump(), *key).status, 200);
  f.clock.advance(10);
  const Reply reply = signedPost(kPolicy, usageReport(true).dump(), *key);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json v = view();
  EXPECT_EQ(v["usage"]["usedSeconds"], 10);
  EXPECT_EQ(v["lastReport"], f.clock.now());
  const json p = proof();
  EXPECT_EQ(p["keyBound"], true);
  EXPECT_TRUE(p["refused"].empty());
}

// Every Mac endpoint refuses, with 401 in its own failure form, every request that does not
// prove to come from the Mac, and nothing it carries counts.
TEST_P(DeviceProof, UnprovenRequestsAreRefusedAndChangeNothing) {
  // Some use and a known state first, so that a change would show.
  ASSERT_EQ(signedPost(kPolicy, usageReport(true).dump(), *key).status, 200);
  f.clock.advance(10);
  ASSERT_EQ(signedPost(kPolicy, usageReport(true).dump(), *key).status, 200);
  f.clock.advance(30);

  auto other = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(other);
  const std::string report = usageReport(true).dump();
  const std::string zoneChange =
      json{{"userId", parent.userId}, {"dbID", dbID}, {"timezone", "Pacific/Kiritimati"}}.dump();
  const std::string monitorOff =
      json{{"userId", parent.userId}, {"uuid", "MAC-1"}, {"monitorActive", "0"}}.dump();
  const std::string extension = json{{"dbID", dbID}, {"type", "extension"}}.dump();
  const std::string healthy = json{{"uuid", "MAC-1"}, {"permissionStatus", 5}}.dump();

  struct Endpoint {
    std::string path;
    std::string body;
    std::function<bool(const json&)> failureForm;
  };
  // The policy endpoint's failure lies in a one-element array, the extension endpoint's beside
  // the top-level one.
  const auto policyForm = [](const json& b) {
    if (!b.contains("PCMonitorInfo")) return false;
    const json& info = b["PCMonitorInfo"].is_array() ? b["PCMonitorInfo"][0] : b["PCMonitorInfo"];
    return info.value("status", "") == "failure";
  };
  const auto plainForm = [](const json& b) { return b.value("status", "") == "failure"; };
  const auto extensionForm = [&](const json& b) { return plainForm(b) && policyForm(b); };
  const std::vector<Endpoint> endpoints = {
      {kPolicy, report, policyForm},          {kPolicy, healthy, policyForm},
      {kToggle, zoneChange, plainForm},       {kToggle, monitorOff, plainForm},
      {kExtension, extension, extensionForm},
  };

  const std::int64_t now = f.clock.now();
  struct Forgery {
    std::string kind;  // as the parent sees it
    std::function<ProofHeaders(const Endpoint&)> proof;
  };
  const auto signedBy = [&](const tg::DeviceSigner& s, const std::string& path,
                            const std::string& body, std::int64_t at) {
    ProofHeaders p;
    p.time = std::to_string(at);
    p.signature = s.sign("POST", path, at, body);
    return p;
  };
  const std::vector<Forgery> forgeries = {
      {"unsigned", [](const Endpoint&) { return ProofHeaders{}; }},
      {"forged", [&](const Endpoint& e) { return signedBy(*other, e.path, e.body, now); }},
      {"forged",
       [&](const Endpoint& e) { return signedBy(*key, e.path, e.body + " ", now); }},  // body
      {"forged",
       [&](const Endpoint& e) {
         return signedBy(*key, e.path == kToggle ? kPolicy : kToggle, e.body, now);
       }},  // path
      {"forged",
       [&](const Endpoint& e) {
         ProofHeaders p = signedBy(*key, e.path, e.body, now);
         p.time = std::to_string(now + 1);
         return p;
       }},  // time changed after signing
      {"forged",
       [&](const Endpoint& e) {
         ProofHeaders p = signedBy(*key, e.path, e.body, now);
         p.time = " " + p.time;
         return p;
       }},
      {"forged",
       [&](const Endpoint& e) {
         ProofHeaders p = signedBy(*key, e.path, e.body, now);
         p.time.clear();
         return p;
       }},
      {"stale", [&](const Endpoint& e) { return signedBy(*key, e.path, e.body, now - 301); }},
      {"stale", [&](const Endpoint& e) { return signedBy(*key, e.path, e.body, now + 301); }},
  };

  const json before = view();
  std::int64_t refusals = 0;
  for (const Endpoint& endpoint : endpoints) {
    for (const Forgery& forgery : forgeries) {
      SCOPED_TRACE(endpoint.path + " " + endpoint.body + " " + forgery.kind);
      const std::int64_t counted = refusedOf(forgery.kind)["count"];
      const Reply reply = send(endpoint.path, endpoint.body, forgery.proof(endpoint));
      EXPECT_EQ(reply.status, 401);
      EXPECT_TRUE(endpoint.failureForm(ServiceFixture::body(reply))) << reply.body;
      // Never the answer upon which Wardend removes the installation.
      EXPECT_EQ(reply.body.find("not registered"), std::string::npos);
      EXPECT_EQ(view(), before);
      const json refused = refusedOf(forgery.kind);
      EXPECT_EQ(refused["count"], counted + 1);
      EXPECT_EQ(refused["at"], now);
      ++refusals;
    }
  }

  // A request signed within the window is served once; sent again it is a replay.
  for (const Endpoint& endpoint : {endpoints[0], endpoints[2]}) {
    SCOPED_TRACE(endpoint.path);
    const ProofHeaders edge = signedBy(*key, endpoint.path, endpoint.body, now - 300);
    ASSERT_EQ(send(endpoint.path, endpoint.body, edge).status, 200);
    const json served = view();
    ProofHeaders upper = edge;
    for (char& c : upper.signature)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const ProofHeaders& again : {edge, upper}) {
      const std::int64_t counted = refusedOf("replayed")["count"];
      const Reply reply = send(endpoint.path, endpoint.body, again);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(view(), served);
      EXPECT_EQ(refusedOf("replayed")["count"], counted + 1);
      ++refusals;
    }
  }
  // One count per kind, every refusal in one of them.
  EXPECT_EQ(proof()["refused"].size(), 4u);
  EXPECT_EQ(refusedInAll(), refusals);
}

// The signatures kept against replays are forgotten once their time would be refused anyway,
// so the table holds what the Macs signed within the window; a forgotten one is still refused.
TEST_P(DeviceProof, KeptSignaturesAreForgottenOnceTheirTimeIsRefused) {
  const auto kept = [&] {
    return f.query("SELECT COUNT(*) FROM seen_signatures",
                   [](Statement& row) { return row.integer(0); });
  };
  const std::string first = usageReport(true).dump();
  const std::int64_t firstTime = f.clock.now();
  ASSERT_EQ(signedPost(kPolicy, first, *key).status, 200);
  for (int i = 0; i < 2; ++i) {
    f.clock.advance(11);
    ASSERT_EQ(signedPost(kPolicy, usageReport(true).dump(), *key).status, 200);
  }
  EXPECT_EQ(kept(), 3);

  f.clock.advance(2 * kProofWindow + 60);
  ASSERT_EQ(signedPost(kPolicy, usageReport(true).dump(), *key).status, 200);
  EXPECT_EQ(kept(), 1);
  EXPECT_EQ(signedPost(kPolicy, first, *key, firstTime).status, 401);
  EXPECT_EQ(proof()["refused"][0]["kind"], "stale");
}

// A signed request that asks for a session is offered one; the Mac's later requests prove
// themselves with the session's keyed hash, each number once, and count like signed ones. What
// does not hold is refused and recorded; a session this service does not hold is refused without
// a record, with the answer that makes the Mac send the request again signed.
TEST_P(DeviceProof, ASessionProvesLaterRequestsEachOnce) {
  const auto ask = [&](const std::string& body) {
    const std::int64_t at = f.clock.now();
    ProofHeaders proof;
    proof.time = std::to_string(at);
    proof.signature = key->sign("POST", kPolicy, at, body);
    proof.session = std::string(kSessionRequest);
    return send(kPolicy, body, proof);
  };
  const auto within = [&](const ProofSession& session, std::uint64_t number,
                          const std::string& body, std::int64_t at) {
    ProofHeaders proof;
    proof.time = std::to_string(at);
    proof.session = session.name + " " + std::to_string(number);
    proof.sessionProof = sessionProof(session, number, "POST", kPolicy, at, body);
    return proof;
  };
  // A signed request that does not ask is offered nothing.
  EXPECT_EQ(signedPost(kPolicy, usageReport(true).dump(), *key).header("X-TG-Session-Offer"), "");
  f.clock.advance(10);
  const Reply opened = ask(usageReport(true).dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::optional<ProofSession> session = key->joinSession(opened.header("X-TG-Session-Offer"));
  ASSERT_TRUE(session);

  f.clock.advance(10);
  const std::string report = usageReport(true).dump();
  const ProofHeaders first = within(*session, 1, report, f.clock.now());
  const Reply served = send(kPolicy, report, first);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.header("X-TG-Session-Offer"), "");
  EXPECT_EQ(view()["usage"]["usedSeconds"], 20);
  const json before = view();

  const std::int64_t now = f.clock.now();
  const std::string later = usageReport(true).dump();
  ProofHeaders badHash = within(*session, 2, later, now);
  badHash.sessionProof[0] = badHash.sessionProof[0] == '0' ? '1' : '0';
  ProofHeaders otherBody = within(*session, 2, later + " ", now);
  ProofHeaders movedTime = within(*session, 2, later, now);
  ProofHeaders noNumber = within(*session, 2, later, now);
  noNumber.session = session->name + " 2x";
  movedTime.time = std::to_string(now + 1);
  auto otherKey = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(otherKey);
  const std::optional<ProofSession> guessed =
      otherKey->joinSession(session->name + " " + std::string(64, '1'));
  ASSERT_TRUE(guessed);
  struct Case {
    std::string what;
    ProofHeaders proof;
    std::string kind;  // as the parent sees it; empty: not recorded, the Mac tries again signed
    std::string body = "";
  };
  const std::vector<Case> cases = {
      {"the same request again", first, "replayed", report},
      {"a number already used", within(*session, 1, later, now), "replayed"},
      {"a changed hash", badHash, "forged"},
      {"another body", otherBody, "forged"},
      {"the time changed after", movedTime, "forged"},
      {"a key guessed by another", within(*guessed, 2, later, now), "forged"},
      {"a number that is no number", noNumber, "forged"},
      {"too old", within(*session, 2, later, now - kProofWindow - 1), "stale"},
      {"a session this service does not hold",
       within(ProofSession{std::string(32, 'a'), {}}, 2, later, now), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t refusedBefore = refusedInAll();
    const Reply reply = send(kPolicy, c.body.empty() ? later : c.body, c.proof);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(view(), before);
    if (c.kind.empty()) {
      EXPECT_EQ(reply.header("X-TG-Session"), "unknown");
      EXPECT_EQ(refusedInAll(), refusedBefore);
    } else {
      EXPECT_EQ(reply.header("X-TG-Session"), "");
      EXPECT_EQ(refusedInAll(), refusedBefore + 1);
      EXPECT_EQ(refusedOf(c.kind)["at"], now);
    }
  }
  // Numbers may skip (a request lost on the way), never go back.
  ASSERT_EQ(send(kPolicy, later, within(*session, 5, later, now)).status, 200);
  EXPECT_EQ(send(kPolicy, later, within(*session, 4, later, now)).status, 401);

  // The session ends with its time, with a new key, and with the service's memory.
  const auto unknownAfter = [&](const std::function<void()>& change, const ProofSession& s) {
    change();
    const std::string body = usageReport(false).dump();
    const Reply reply = send(kPolicy, body, within(s, 100, body, f.clock.now()));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.header("X-TG-Session"), "unknown");
  };
  unknownAfter([&] { f.clock.advance(kSessionLifetime); }, *session);
  f.clock.advance(1);
  session = key->joinSession(ask(usageReport(false).dump()).header("X-TG-Session-Offer"));
  ASSERT_TRUE(session);
  unknownAfter([&] { f.restart(); }, *session);
  f.clock.advance(1);
  session = key->joinSession(ask(usageReport(false).dump()).header("X-TG-Session-Offer"));
  ASSERT_TRUE(session);
  auto newKey = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(newKey);
  unknownAfter([&] { ASSERT_EQ(registerMac(*newKey), dbID); }, *session);
}

TEST_P(DeviceProof, TheTimeZoneAndHealthCountOnlyFromSignedRequests) {
  const std::string zoneChange =
      json{{"userId", parent.userId}, {"dbID", dbID}, {"timezone", "Asia/Tokyo"}}.dump();
  ASSERT_EQ(signedPost(kToggle, zoneChange, *key).status, 200);
  EXPECT_EQ(view()["policy"]["timezone"], "Asia/Tokyo");
  const std::string missing = json{{"uuid", "MAC-1"}, {"permissionStatus", 4}}.dump();
  ASSERT_EQ(signedPost(kPolicy, missing, *key).status, 200);
  EXPECT_EQ(view()["permissionStatus"], 4);
  // The same reports unsigned change nothing.
  const std::string healthy = json{{"uuid", "MAC-1"}, {"permissionStatus", 0}}.dump();
  EXPECT_EQ(send(kPolicy, healthy, {}).status, 401);
  EXPECT_EQ(view()["permissionStatus"], 4);
  const std::string back =
      json{{"userId", parent.userId}, {"dbID", dbID}, {"timezone", "Etc/UTC"}}.dump();
  EXPECT_EQ(send(kToggle, back, {}).status, 401);
  EXPECT_EQ(view()["policy"]["timezone"], "Asia/Tokyo");
}

// The Mac's protection reaches the parent only from the Mac itself: signed by its key, each item
// one of the three words; a Mac without a bound key, a forged or unsigned report, or another
// account's Mac change nothing.
TEST_P(DeviceProof, TheMacsProtectionCountsOnlyWhenItsKeySignedIt) {
  const std::string path(tep::kMacProtection);
  const auto report = [&](std::int64_t device, const std::string& account) {
    return json{{"userId", parent.userId},      {"dbID", device},
                {"firefoxPolicy", "protected"}, {"browserProfile", "open"},
                {"standardAccount", account},   {"accessibility", "unknown"}};
  };
  EXPECT_TRUE(view()["protection"].is_null()) << "nothing reported yet";
  ASSERT_EQ(signedPost(path, report(dbID, "open").dump(), *key).status, 200);
  const json seen = view()["protection"];
  EXPECT_EQ(seen, (json{{"firefoxPolicy", "protected"},
                        {"browserProfile", "open"},
                        {"standardAccount", "open"},
                        {"accessibility", "unknown"},
                        {"reportedAt", f.clock.now()}}));
  // Unsigned, or signed by another key: refused, nothing changes.
  EXPECT_EQ(send(path, report(dbID, "protected").dump(), {}).status, 401);
  auto other = tg::testing::TestDeviceKey::generate();
  EXPECT_NE(signedPost(path, report(dbID, "protected").dump(), *other).status, 200);
  // Words other than the three are bad input.
  json odd = report(dbID, "protected");
  odd["accessibility"] = "granted";
  EXPECT_EQ(signedPost(path, odd.dump(), *key).status, 400);
  json wrongAccount = report(dbID, "protected");
  wrongAccount["userId"] = parent.userId + 1000;
  EXPECT_EQ(signedPost(path, wrongAccount.dump(), *key).status, 404);
  EXPECT_EQ(view()["protection"], seen);
  // A Mac without a bound key cannot tell the parent it is protected: its report is answered
  // (so that it is not sent again and again) and dropped.
  const std::int64_t oldMac = f.addDevice(parent, "OLD-MAC");
  const auto dropped = f.post(path, report(oldMac, "protected"));
  EXPECT_EQ(dropped.status, 200);
  EXPECT_EQ(ServiceFixture::body(dropped)["data"]["kept"], false);
  const json old =
      ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(oldMac), parent.token));
  EXPECT_TRUE(old["data"]["protection"].is_null());
  // A later report replaces the earlier one.
  f.clock.advance(300);
  ASSERT_EQ(signedPost(path, report(dbID, "protected").dump(), *key).status, 200);
  EXPECT_EQ(view()["protection"]["standardAccount"], "protected");
  EXPECT_EQ(view()["protection"]["reportedAt"], f.clock.now());
}

// A Mac installed before device keys has none bound: it is served as before, and the parent is
// told that it cannot prove it is this Mac yet.
TEST_P(DeviceProof, AMacWithoutAKeyIsServedAsBefore) {
  const std::int64_t oldMac = f.addDevice(parent, "OLD-MAC");
  const json report{{"userId", parent.userId}, {"dbID", oldMac}, {"lastUsed", f.clock.now()}};
  ASSERT_EQ(f.post(kPolicy, report).status, 200);
  f.clock.advance(10);
  json again = report;
  again["lastUsed"] = f.clock.now();
  ASSERT_EQ(f.post(kPolicy, again).status, 200);
  // A signature from some key is not asked for and changes nothing.
  ASSERT_EQ(
      signedPost(
          kToggle,
          json{{"userId", parent.userId}, {"dbID", oldMac}, {"timezone", "Asia/Tokyo"}}.dump(),
          *key)
          .status,
      200);
  const json answer =
      ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(oldMac), parent.token));
  EXPECT_EQ(answer["data"]["usage"]["usedSeconds"], 10);
  EXPECT_EQ(answer["data"]["policy"]["timezone"], "Asia/Tokyo");
  EXPECT_EQ(answer["data"]["proof"]["keyBound"], false);
}

TEST_P(DeviceProof, ALaterRegistrationReplacesTheKeyAndRemovalDeletesIt) {
  auto newKey = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(newKey);
  // Registered again without a key (an older setup application): the bound key stays.
  ASSERT_EQ(f.post(kRegistration, registration("MAC-1")).status, 200);
  EXPECT_EQ(signedPost(kPolicy, usageReport(false).dump(), *key).status, 200);

  f.clock.advance(11);
  ASSERT_EQ(registerMac(*newKey), dbID);
  EXPECT_EQ(signedPost(kPolicy, usageReport(false).dump(), *key).status, 401);
  EXPECT_EQ(proof()["refused"][0]["kind"], "forged");
  EXPECT_EQ(signedPost(kPolicy, usageReport(false).dump(), *newKey).status, 200);

  // A key that is not 64 hex digits is refused and binds nothing.
  ProofHeaders bad;
  bad.deviceKey = "abc";
  EXPECT_EQ(send(kRegistration, registration("MAC-1").dump(), bad).status, 400);
  f.clock.advance(11);
  EXPECT_EQ(signedPost(kPolicy, usageReport(false).dump(), *newKey).status, 200);

  // Removed and registered again without a key: the old key is gone with the device.
  const json removal{{"uuid", "MAC-1"}, {"userId", parent.userId}, {"accessToken", parent.token}};
  ASSERT_EQ(f.post(std::string(tep::kDeleteDevice), removal).status, 200);
  dbID = f.addDevice(parent, "MAC-1");
  EXPECT_EQ(f.post(kPolicy, usageReport(false)).status, 200);
  EXPECT_EQ(proof()["keyBound"], false);
  EXPECT_TRUE(proof()["refused"].empty());
}

// A flood of refused requests in the Mac's name is counted, not written one by one: a write per
// device at most every few seconds, the parent seeing every one at once, and what is left when
// the flood stops written with the Mac's own next request.
TEST_P(DeviceProof, RefusalsAreWrittenAsCountsAtMostEveryFewSeconds) {
  // The count of unsigned refusals in the store itself.
  const auto written = [&] {
    return f
        .query(
            "SELECT refused FROM refusals WHERE device_id = ?1 AND kind = 'unsigned'",
            [](Statement& row) { return row.integer(0); }, dbID)
        .value_or(0);
  };
  const std::string report = usageReport(false).dump();
  const std::int64_t start = f.clock.now();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(send(kPolicy, report, {}).status, 401);
  EXPECT_EQ(written(), 1);  // the first at once, the others counted
  EXPECT_EQ(refusedOf("unsigned")["count"], 200);

  f.clock.advance(RefusalTally::kWriteInterval);
  ASSERT_EQ(send(kPolicy, report, {}).status, 401);
  EXPECT_EQ(written(), 201);
  f.clock.advance(1);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(send(kPolicy, report, {}).status, 401);
  EXPECT_EQ(written(), 201);
  // Some forged ones beside: one count per kind, the latest first.
  f.clock.advance(1);
  ProofHeaders forged;
  forged.time = std::to_string(f.clock.now());
  forged.signature = std::string(128, 'a');
  ASSERT_EQ(send(kPolicy, report, forged).status, 401);
  const json seen = proof()["refused"];
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[0]["kind"], "forged");
  EXPECT_EQ(seen[1]["kind"], "unsigned");
  EXPECT_EQ(seen[1]["count"], 251);
  EXPECT_EQ(seen[1]["since"], start);
  EXPECT_EQ(seen[1]["at"], f.clock.now() - 1);

  // The flood stops; the Mac's next report writes what was left.
  f.clock.advance(11);
  ASSERT_EQ(signedPost(kPolicy, usageReport(true).dump(), *key).status, 200);
  EXPECT_EQ(written(), 251);
  EXPECT_EQ(refusedOf("unsigned")["count"], 251);
}

// An address that has had many requests refused in Macs' names lately sends no more unproven
// ones to the store, until its window has passed; a Mac's own requests from there still count.
TEST_P(DeviceProof, AnAddressOfManyRefusalsIsRefusedBeforeTheStore) {
  const auto post = [&](const std::string& body, const ProofHeaders& proof, const char* from) {
    return f.service->handle("POST", kPolicy, body, "", from, proof);
  };
  const std::string report = usageReport(false).dump();
  const std::string stranger = json{{"uuid", "NO-SUCH-MAC"}}.dump();
  ASSERT_EQ(post(stranger, {}, "192.0.2.7").status, 404);  // an unknown Mac, looked up
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post(report, {}, "192.0.2.7").status, 401);

  const Reply limited = post(report, {}, "192.0.2.7");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "60");
  // Not even looked up: the store is not asked.
  EXPECT_EQ(post(stranger, {}, "192.0.2.7").status, 429);
  // The Mac at the same address proves its requests; another address is not limited.
  const std::int64_t at = f.clock.now();
  ProofHeaders signedProof;
  signedProof.time = std::to_string(at);
  signedProof.signature = key->sign("POST", kPolicy, at, report);
  EXPECT_EQ(post(report, signedProof, "192.0.2.7").status, 200);
  EXPECT_EQ(post(report, {}, "198.51.100.1").status, 401);
  // Only the refusals that reached the proof were counted for the Mac.
  EXPECT_EQ(refusedOf("unsigned")["count"], 31);

  f.clock.advance(60);
  EXPECT_EQ(post(report, {}, "192.0.2.7").status, 401);
}

// Beyond its address's share of connections, a request is served only when it proves whose it
// is; any other is answered "server busy" having done and recorded nothing, whatever it carries.
TEST_P(DeviceProof, ARequestThatMustProveItselfRunsOnlyWhenItDoes) {
  const std::int64_t keyless = f.addDevice(parent, "OLD-MAC");
  const auto provenOnly = [&](std::string_view method, std::string_view path, std::string_view body,
                              const ProofHeaders& proof, std::string_view authorization = "") {
    return f.service->handle(method, path, body, authorization, "", proof, true);
  };
  const auto signature = [&](const std::string& path, const std::string& body,
                             const tg::DeviceSigner& by) {
    ProofHeaders proof;
    proof.time = std::to_string(f.clock.now());
    proof.signature = by.sign("POST", path, f.clock.now(), body);
    return proof;
  };
  auto stranger = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(stranger);
  f.clock.advance(10);
  const std::string report = usageReport(true).dump();
  const std::string keylessReport =
      json{{"userId", parent.userId}, {"dbID", keyless}, {"lastUsed", f.clock.now()}}.dump();
  ProofHeaders unknownSession;
  unknownSession.time = std::to_string(f.clock.now());
  unknownSession.session = std::string(32, 'a') + " 1";
  unknownSession.sessionProof = std::string(64, 'b');
  const std::string bearer = "Bearer " + parent.token;

  struct Case {
    const char* what;
    Reply reply;
    int status;
  };
  const Case refused[] = {
      {"unsigned", provenOnly("POST", kPolicy, report, {}), 503},
      {"signed by another key",
       provenOnly("POST", kPolicy, report, signature(kPolicy, report, *stranger)), 503},
      {"a Mac without a key",
       provenOnly("POST", kPolicy, keylessReport, signature(kPolicy, keylessReport, *key)), 503},
      {"a setup request", provenOnly("POST", tep::kDeviceInfo, R"({"uuid":"MAC-1"})", {}), 503},
      {"a login",
       provenOnly("POST", "/api/login", R"({"email":"anna@example.com","password":"secret pw"})",
                  {}),
       503},
      {"a bad token", provenOnly("GET", "/api/devices", "", {}, "Bearer 00"), 503},
      // Nothing done: the Mac sends the request again signed.
      {"a session not held here", provenOnly("POST", kPolicy, report, unknownSession), 401},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
    EXPECT_FALSE(c.reply.proven);
  }
  // None of them counted or was recorded in the Mac's name, nor did the keyless Mac's report.
  EXPECT_EQ(view()["lastReport"], nullptr);
  EXPECT_TRUE(proof()["refused"].empty());
  const json old =
      ServiceFixture::body(f.api("GET", "/api/devices/" + std::to_string(keyless), parent.token));
  EXPECT_EQ(old["data"]["lastReport"], nullptr);

  const Reply byParent = provenOnly("GET", "/api/devices", "", {}, bearer);
  EXPECT_EQ(byParent.status, 200) << byParent.body;
  EXPECT_TRUE(byParent.proven);
  const Reply byMac = provenOnly("POST", kPolicy, report, signature(kPolicy, report, *key));
  EXPECT_EQ(byMac.status, 200) << byMac.body;
  EXPECT_TRUE(byMac.proven);
  EXPECT_EQ(view()["lastReport"], f.clock.now());
  // Served as usual, the same requests say whether they proved themselves.
  EXPECT_FALSE(f.service->handle("POST", kPolicy, keylessReport, "", "", {}).proven);
  EXPECT_TRUE(f.service->handle("GET", "/api/devices", "", bearer).proven);
}

INSTANTIATE_TEST_SUITE_P(Stores, DeviceProof,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), storeName);

}  // namespace
}  // namespace tg::service::testing
