/*
 * Follows an exchange with the service from both ends: JSONSender serializes and posts the
 * parameters, RequestSigner adds the headers that prove where they come from, and decodeEnvelope()
 * turns the answer's text into optional fields. Console, HTTP, commands and clock are fakes, so
 * printed lines, sent requests and times can be compared exactly. For sessions a small service in
 * this file checks each proof or signature and keeps its own state, which the sender's side has to
 * stay in step with.
 */
#include "common/service_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/device_keys.h"
#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"

namespace tg {
namespace {

using testing::FakeCommands;
using testing::FakeConsole;
using testing::FakeHttp;

// decodeEnvelope() prints what it decodes. The console here is thrown away, for tests that look
// only at the result.
std::optional<JSONResponse> decode(const std::string& text) {
  FakeConsole console;
  return decodeEnvelope(console, text);
}

TEST(DecodeEnvelope, ReadsThePolicyAndTheVerdict) {
  // PCMonitorInfo and its data come wrapped in one-element arrays, yet are read as single objects,
  // because the brackets are removed before parsing. The unknown key must be passed over, not fail
  // the decoding.
  auto r = decode(R"({"PCMonitorInfo":[{"status":"success","errorCode":0,"data":[{
      "id":12,"user_id":7,"child_id":3,"monitor_active":true,"device_active":true,
      "parameter_modified":false,"mainswitch_gaming":true,"mainswitch_youtube":false,
      "mainswitch_socialmedia":null,"screen_off_start":1260,"screen_off_stop":420,
      "extension_request":"RQ","mainswitch_timer":30,"latest_version":1.1,
      "is_school_device":false,"mainSwitchAutoOnTime":480,"school_hour_start":-1440,
      "school_hour_stop":900,"mainSwitchAutoOffTime":1200,"mainSwitchOnOff":1,
      "mandatoryBreakDuration":15,"extensionAutoAllowed":true,"timezone":"Europe/Berlin",
      "serverTime":1797328800,"unknown_key":{"x":1}}]}],
      "validateScreenTime":{"status":"success","data":{"allowed":false,
      "cumulativeAllowed":true,"mandatoryBreakAllowed":true,"lastUsed":5400}}})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->pcMonitorInfo && r->pcMonitorInfo->data);
  const DataClass& d = *r->pcMonitorInfo->data;
  EXPECT_EQ(r->pcMonitorInfo->status, "success");
  EXPECT_EQ(d.id, 12);
  EXPECT_EQ(d.userID, 7);
  EXPECT_EQ(d.mainswitchGaming, true);
  // A null reads the same as a missing key: the optional stays empty, which is not the same as
  // false.
  EXPECT_EQ(d.mainswitchSocialmedia, std::nullopt);
  EXPECT_EQ(d.screenOffStart, 1260);
  EXPECT_EQ(d.school_hour_start, -1440);
  EXPECT_EQ(d.extensionRequest, "RQ");
  EXPECT_DOUBLE_EQ(d.latestVersion.value(), 1.1);
  EXPECT_EQ(d.timezone, "Europe/Berlin");
  EXPECT_EQ(d.serverTime, 1797328800);
  ASSERT_TRUE(r->validateScreenTime && r->validateScreenTime->data);
  EXPECT_EQ(r->validateScreenTime->data->allowed, false);
  EXPECT_EQ(r->validateScreenTime->data->lastUsed, 5400);
  // The two status values belong to the nested objects; neither may show up as the status of the
  // whole answer.
  EXPECT_EQ(r->status, std::nullopt);
}

TEST(DecodeEnvelope, RemovesBracketsEverywhereAndPrintsTheResult) {
  FakeConsole console;
  // Brackets are taken out of the raw text, not out of the parsed structure, so those inside a
  // string value go too: "[AL]" becomes "AL". The console shows the text after the removal.
  auto r = decodeEnvelope(console, R"({"status":"success","data":{"extension_request":"[AL]"}})");
  ASSERT_TRUE(r && r->data);
  EXPECT_EQ(r->data->extensionRequest, "AL");
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{R"({"status":"success","data":{"extension_request":"AL"}})"});
}

TEST(DecodeEnvelope, KeysAreMatchedExactly) {
  // Keys that differ only in case count as unknown ones: they fill no field and do not fail the
  // decoding either.
  auto r = decode(R"({"pcMonitorInfo":{"status":"success"},"Status":"x","status":"ok"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->pcMonitorInfo);
  EXPECT_EQ(r->status, "ok");
}

TEST(DecodeEnvelope, AValueOfTheWrongTypeMakesTheWholeAnswerUndecodable) {
  // One bad value fails the whole answer, so callers never get a half-filled policy.
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer; "[]" is empty text
  // once its brackets are gone; the last entry lacks its closing brace.
  const char* undecodable[] = {
      R"({"PCMonitorInfo":{"data":{"id":1.5}}})",
      R"({"PCMonitorInfo":{"data":{"id":"1"}}})",
      R"({"PCMonitorInfo":{"data":{"monitor_active":1}}})",
      R"({"PCMonitorInfo":{"data":{"timezone":5}}})",
      R"({"PCMonitorInfo":{"data":{"latest_version":"1.1"}}})",
      R"({"PCMonitorInfo":{"data":{"serverTime":18446744073709551615}}})",
      R"({"PCMonitorInfo":"success"})",
      R"({"validateScreenTime":{"data":{"allowed":"true"}}})",
      R"({"status":true})",
      R"({"data":"AL"})",
      "",
      "<html>502 Bad Gateway</html>",
      R"("just a string")",
      "[]",
      R"({"status":"success")",
  };
  for (const char* text : undecodable) EXPECT_FALSE(decode(text)) << text;
}

TEST(DecodeEnvelope, NullAndWholeFloatsAreAccepted) {
  // 3.0 has no fraction and becomes the integer 3, whereas 1.5 is refused in the test above. A
  // null status does not keep the data beside it from being read.
  auto r = decode(R"({"PCMonitorInfo":{"status":null,"data":{"id":3.0,"user_id":null}}})");
  ASSERT_TRUE(r && r->pcMonitorInfo && r->pcMonitorInfo->data);
  EXPECT_EQ(r->pcMonitorInfo->status, std::nullopt);
  EXPECT_EQ(r->pcMonitorInfo->data->id, 3);
  EXPECT_EQ(r->pcMonitorInfo->data->userID, std::nullopt);
}

TEST(DecodeEnvelope, HugeOrDeeplyNestedAnswersFailWithoutACrash) {
  // This is well-formed JSON with a string where one is expected, so its size is the reason it
  // must fail.
  std::string huge = R"({"status":")" + std::string(5 * 1024 * 1024, 'a') + "\"}";
  EXPECT_FALSE(decode(huge));
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  EXPECT_FALSE(decode(deep));
  // So far the text was cut off in the middle. With a value and all its closing braces it is
  // well-formed, about 600 KB long, and must still end in an ordinary failure instead of
  // exhausting the stack.
  deep += "1";
  for (int i = 0; i < 100000; ++i) deep += "}";
  EXPECT_FALSE(decode(deep));
}

TEST(PostJSON, ATransportFailureReturnsThePreviousAnswer) {
  FakeConsole console;
  FakeHttp http;
  JSONSender sender(console, http);
  const std::string url = "https://service.test/wp-content/plugins/tgdb/PCMonitorInfo.php";

  http.failOnce("PCMonitorInfo", "The Internet connection appears to be offline.");
  // No answer has come yet, so the previous one is the empty string. The URL is printed before the
  // exchange and the reason of the failure after it.
  EXPECT_EQ(sender.postJSON(url, {{"uuid", "U"}}), "");
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{url, "The Internet connection appears to be offline."}));

  http.answerOnce("PCMonitorInfo", "first");
  EXPECT_EQ(sender.postJSON(url, {{"uuid", "U"}}), "first");
  http.failOnce("PCMonitorInfo");
  // The return value alone does not tell a fresh answer from a kept one: both calls give "first".
  EXPECT_EQ(sender.postJSON(url, {{"uuid", "U"}}), "first");
  EXPECT_EQ(sender.lastResponseText(), "first");

  // A body that is not UTF-8 text is a failed exchange as well.
  http.answerOnce("PCMonitorInfo", "bad \xff");
  EXPECT_EQ(sender.postJSON(url, {{"uuid", "U"}}), "first");
}

TEST(PostJSON, SendsCompactJSONWithItsContentType) {
  FakeConsole console;
  FakeHttp http;
  http.answer("toggleMonitor", R"({"status":"success"})");
  JSONSender sender(console, http);
  sender.postJSON("https://s.test/wp-content/plugins/tgdb/toggleMonitor.php",
                  {{"uuid", "U-1"}, {"permissionStatus", 0}, {"deviceType", "MacOs"}});
  auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  // The members come out sorted by key, not in the order they were given. That makes the body
  // predictable enough to compare as text.
  EXPECT_EQ(requests[0].body, R"({"deviceType":"MacOs","permissionStatus":0,"uuid":"U-1"})");

  // Parameters that cannot be serialized go out without a body.
  sender.postJSON("https://s.test/x", {{"name", "\xff\xfe"}});
  EXPECT_EQ(http.requests().back().body, "");
}

// The header fields of a request, by name.
std::string headerOf(const FakeHttp::Request& request, std::string_view name) {
  for (const auto& [field, value] : request.headers) {
    if (field == name) return value;
  }
  // A missing field and an empty one look the same to the caller; the tests take "" to mean that
  // the header was not sent.
  return "";
}

TEST(PostJSON, WithTheDeviceKeyEveryRequestCarriesItsTimeAndSignature) {
  tg::testing::SandboxRoot sandbox;
  FakeConsole console;
  FakeHttp http;
  // The fraction shows how the time is made whole: 1797328800.75 is sent as 1797328800, while
  // rounding would give 1797328801.
  tg::testing::FakeClock clock(1797328800.75);
  http.answer("tgdb", R"({"status":"success"})");
  const auto keyFile = sandbox.path("/etc/TGDeviceKey/device.key");
  // No key file exists yet. The same signer is used through all the stages below, so it has to
  // look at the file again after its creation, and again after an unusable key.
  RequestSigner signer(console, clock, keyFile);
  JSONSender sender(console, http);
  // The sender gets a pointer, so the signer must live as long as requests are sent; being
  // declared first, it is destroyed last.
  sender.signWith(&signer);
  const std::string url = "https://s.test:8443/wp-content/plugins/tgdb/PCMonitorInfo.php";

  // An installation without a key sends its requests as before, and says nothing about it.
  sender.postJSON(url, {{"uuid", "U-1"}});
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{url});

  // A key file that cannot be used is reported once, without its contents.
  sandbox.write("/etc/TGDeviceKey/device.key", "secret-looking text\n", 0600);
  sender.postJSON(url, {{"uuid", "U-1"}});
  sender.postJSON(url, {{"uuid", "U-1"}});
  const std::string unusable = "Requests go unsigned: " + keyFile.string() + " is not a device key";
  const std::vector<std::string> lines = console.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), unusable), 1);
  for (const auto& line : console.lines())
    EXPECT_EQ(line.find("secret-looking"), std::string::npos);
  EXPECT_EQ(headerOf(http.requests().back(), "X-TG-Signature"), "");

  // Once the key is there, it signs: the body stays what it was, the proof travels beside it.
  auto key = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(key);
  sandbox.write("/etc/TGDeviceKey/device.key", key->seedFileText(), 0600);
  http.clear();
  console.clear();
  sender.postJSON(url, {{"uuid", "U-1"}, {"permissionStatus", 0}});
  ASSERT_EQ(http.requests().size(), 1u);
  const FakeHttp::Request request = http.requests()[0];
  EXPECT_EQ(request.body, R"({"permissionStatus":0,"uuid":"U-1"})");
  EXPECT_EQ(headerOf(request, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(request, "X-TG-Time"), "1797328800");
  const std::string signature = headerOf(request, "X-TG-Signature");
  // Verified against the body as it was sent and the bare path: the host and port 8443 are not
  // part of what is signed.
  EXPECT_TRUE(verifyRequestSignature(key->publicKeyHex(), signature, "POST",
                                     "/wp-content/plugins/tgdb/PCMonitorInfo.php", 1797328800,
                                     request.body));
  for (const auto& line : console.lines()) EXPECT_EQ(line.find(signature), std::string::npos);

  // Each request is signed at its own time.
  clock.sleepFor(11);
  sender.postJSON(url, {{"uuid", "U-1"}, {"permissionStatus", 0}});
  // The clock went from 1797328800.75 to 1797328811.75, and the fraction is dropped again. Since
  // the time is signed, the same body now has another signature.
  EXPECT_EQ(headerOf(http.requests().back(), "X-TG-Time"), "1797328811");
  EXPECT_NE(headerOf(http.requests().back(), "X-TG-Signature"), signature);
}

// The service's side of sessions, as far as the Mac sees it: a signed request that asks is
// offered a session; a request within the one held is checked; after forget() (a restart) a
// session request is answered "unknown" and changes nothing.
class SessionService final : public Http {
 public:
  explicit SessionService(std::string publicKey) : publicKey_(std::move(publicKey)) {}

  // The X-TG-Session header decides: absent means a signed request, "new" a signed request that
  // also asks for a session, and otherwise it holds a session name, a space and the request's
  // number.
  Result<HttpAnswer> exchange(const std::string& url, const HttpHeaders& headers,
                              const std::string& body) override {
    const FakeHttp::Request request{url, headers, body};
    // Recorded before it is judged, so refused requests count too, also in the "n" of later
    // answers.
    requests.push_back(request);
    const std::string session = headerOf(request, "X-TG-Session");
    // std::stoll throws on empty text, so a request without X-TG-Time, as an unsigned sender
    // makes, cannot be used with this service.
    const std::int64_t time = std::stoll(headerOf(request, "X-TG-Time"));
    const std::string path = urlPath(url);
    if (!session.empty() && session != "new") {
      // A prefix test: the header must start with the held name. The space in the pattern makes
      // sure the name ends there and a number can follow.
      if (!held_ || session.rfind(held_->name + " ", 0) != 0) {
        ++refused;
        // The header name is in lower case here and in mixed case in the offer below, so the
        // client has to find answer headers without regard to case.
        return HttpAnswer{R"({"status":"failure"})", {{"x-tg-session", "unknown"}}};
      }
      const std::uint64_t number = std::stoull(session.substr(held_->name.size() + 1));
      // Numbers must rise strictly within a session. With lastNumber_ at 0 after an opening, the
      // first accepted number is 1 or higher.
      EXPECT_GT(number, lastNumber_);
      EXPECT_TRUE(verifySessionProof(*held_, headerOf(request, "X-TG-Session-Proof"), number,
                                     "POST", path, time, body));
      EXPECT_EQ(headerOf(request, "X-TG-Signature"), "");
      lastNumber_ = number;
      ++inSession;
      // The running count makes each answer different, so a test can tell which exchange the
      // sender took its answer from.
      return HttpAnswer{R"({"status":"success","n":)" + std::to_string(requests.size()) + "}", {}};
    }
    EXPECT_TRUE(verifyRequestSignature(publicKey_, headerOf(request, "X-TG-Signature"), "POST",
                                       path, time, body));
    ++signedOnes;
    HttpAnswer answer{R"({"status":"success","n":)" + std::to_string(requests.size()) + "}", {}};
    if (session == "new") {
      std::optional<SessionOpening> opening = openSession(publicKey_);
      EXPECT_TRUE(opening);
      // A new session replaces the one held, so proofs for the old name are refused from here on,
      // and the numbering starts over.
      held_ = opening->session;
      lastNumber_ = 0;
      answer.headers.emplace_back("X-TG-Session-Offer", opening->offer);
    }
    return answer;
  }
  // Leaves lastNumber_ alone, since it is not looked at without a held session and the next
  // opening sets it to 0.
  void forget() { held_.reset(); }

  std::vector<FakeHttp::Request> requests;
  // The three counters divide up the requests: accepted by signature (asking for a session or
  // not), proven within a session, and turned away with "unknown".
  int signedOnes = 0;
  int inSession = 0;
  int refused = 0;

 private:
  std::string publicKey_;
  std::optional<ProofSession> held_;
  std::uint64_t lastNumber_ = 0;
};

TEST(PostJSON, AReportingSignerProvesItsRequestsInASessionAndFallsBackToItsSignature) {
  tg::testing::SandboxRoot sandbox;
  FakeConsole console;
  tg::testing::FakeClock clock(1797328800);
  auto key = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(key);
  sandbox.write("/etc/TGDeviceKey/device.key", key->seedFileText(), 0600);
  SessionService service(key->publicKeyHex());
  RequestSigner signer(console, clock, sandbox.path("/etc/TGDeviceKey/device.key"),
                       RequestSigner::Sessions::Keep);
  JSONSender sender(console, service);
  sender.signWith(&signer);
  const std::string url = "https://s.test/wp-content/plugins/tgdb/PCMonitorInfo.php";

  // The first request is signed and asks; the next ones are proven in the session.
  for (int i = 0; i < 3; ++i) {
    sender.postJSON(url, {{"dbID", 7}, {"i", i}});
    clock.sleepFor(11);
  }
  // Request 1 is signed and brings back the offer; requests 2 and 3 are proven in that session.
  EXPECT_EQ(service.signedOnes, 1);
  EXPECT_EQ(service.inSession, 2);
  EXPECT_EQ(headerOf(service.requests[0], "X-TG-Session"), "new");

  // The service forgot the session: the request goes once more, signed, with the same body, and
  // its answer is the one the sender keeps; nothing more is printed than the URL.
  service.forget();
  console.clear();
  // Three requests came before. The fourth is refused and its signed repeat is the fifth, so "n":5
  // shows that the answer is the repeat's and not the refusal.
  EXPECT_EQ(sender.postJSON(url, {{"dbID", 7}, {"i", 3}}), R"({"status":"success","n":5})");
  EXPECT_FALSE(sender.lastExchangeFailed());
  EXPECT_EQ(console.lines(), std::vector<std::string>{url});
  ASSERT_EQ(service.requests.size(), 5u);
  EXPECT_EQ(service.refused, 1);
  EXPECT_EQ(service.requests[3].body, service.requests[4].body);
  EXPECT_EQ(service.signedOnes, 2);
  // This can be proven only if the signed repeat also asked for a session and got one. It is the
  // third request counted in a session, after the two at the start.
  sender.postJSON(url, {{"dbID", 7}, {"i", 4}});
  EXPECT_EQ(service.inSession, 3);

  // Shortly before the service would end it, the Mac leaves its session and asks anew.
  clock.sleepFor(static_cast<double>(kSessionLifetime - 290));
  sender.postJSON(url, {{"dbID", 7}, {"i", 5}});
  EXPECT_EQ(service.signedOnes, 3);
  EXPECT_EQ(headerOf(service.requests.back(), "X-TG-Session"), "new");
  sender.postJSON(url, {{"dbID", 7}, {"i", 6}});
  EXPECT_EQ(service.inSession, 4);

  // A signer that keeps no sessions (the watchdog's) signs every request and never asks.
  RequestSigner once(console, clock, sandbox.path("/etc/TGDeviceKey/device.key"));
  JSONSender other(console, service);
  other.signWith(&once);
  for (int i = 0; i < 2; ++i) other.postJSON(url, {{"dbID", 7}, {"j", i}});
  // Three signed requests from the first signer and two from this one.
  EXPECT_EQ(service.signedOnes, 5);
  EXPECT_EQ(headerOf(service.requests.back(), "X-TG-Session"), "");
}

TEST(DeviceUUID, RemovesEveryWhiteSpaceCharacter) {
  struct Case {
    std::optional<std::string> output;
    std::string uuid;
  };
  // White space is removed inside the text as well as at its ends. A command that gives no output
  // leads to an empty UUID, not to an error, and callers have to expect that.
  const Case cases[] = {
      {"564D1A2B-0000-4C2D-9E7F-ABCDEF012345\n", "564D1A2B-0000-4C2D-9E7F-ABCDEF012345"},
      {" 564D 1A2B-\t0000\n", "564D1A2B-0000"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeConsole console;
    FakeCommands commands;
    commands.answer(std::string(kDeviceUUIDCommand), c.output);
    EXPECT_EQ(deviceUUID(console, commands), c.uuid);
    // One line is printed in every case, an empty one when there is no UUID.
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.uuid});
  }
}

}  // namespace
}  // namespace tg
