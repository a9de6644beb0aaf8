#include "common/service_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/fakes.h"
#include "common/testing/sandbox_root.h"

namespace tg {
namespace {

using testing::FakeCommands;
using testing::FakeConsole;
using testing::FakeHttp;

std::optional<JSONResponse> decode(const std::string& text) {
  FakeConsole console;
  return decodeEnvelope(console, text);
}

TEST(DecodeEnvelope, ReadsThePolicyAndTheVerdict) {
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
  EXPECT_EQ(r->status, std::nullopt);
}

TEST(DecodeEnvelope, RemovesBracketsEverywhereAndPrintsTheResult) {
  FakeConsole console;
  auto r = decodeEnvelope(console, R"({"status":"success","data":{"extension_request":"[AL]"}})");
  ASSERT_TRUE(r && r->data);
  EXPECT_EQ(r->data->extensionRequest, "AL");
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{R"({"status":"success","data":{"extension_request":"AL"}})"});
}

TEST(DecodeEnvelope, KeysAreMatchedExactly) {
  auto r = decode(R"({"pcMonitorInfo":{"status":"success"},"Status":"x","status":"ok"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->pcMonitorInfo);
  EXPECT_EQ(r->status, "ok");
}

TEST(DecodeEnvelope, AValueOfTheWrongTypeMakesTheWholeAnswerUndecodable) {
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
  auto r = decode(R"({"PCMonitorInfo":{"status":null,"data":{"id":3.0,"user_id":null}}})");
  ASSERT_TRUE(r && r->pcMonitorInfo && r->pcMonitorInfo->data);
  EXPECT_EQ(r->pcMonitorInfo->status, std::nullopt);
  EXPECT_EQ(r->pcMonitorInfo->data->id, 3);
  EXPECT_EQ(r->pcMonitorInfo->data->userID, std::nullopt);
}

TEST(DecodeEnvelope, HugeOrDeeplyNestedAnswersFailWithoutACrash) {
  std::string huge = R"({"status":")" + std::string(5 * 1024 * 1024, 'a') + "\"}";
  EXPECT_FALSE(decode(huge));
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  EXPECT_FALSE(decode(deep));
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
  EXPECT_EQ(sender.postJSON(url, {{"uuid", "U"}}), "");
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{url, "The Internet connection appears to be offline."}));

  http.answerOnce("PCMonitorInfo", "first");
  EXPECT_EQ(sender.postJSON(url, {{"uuid", "U"}}), "first");
  http.failOnce("PCMonitorInfo");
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
  return "";
}

TEST(PostJSON, WithTheDeviceKeyEveryRequestCarriesItsTimeAndSignature) {
  tg::testing::SandboxRoot sandbox;
  FakeConsole console;
  FakeHttp http;
  tg::testing::FakeClock clock(1797328800.75);
  http.answer("tgdb", R"({"status":"success"})");
  const auto keyFile = sandbox.path("/etc/TGDeviceKey/device.key");
  RequestSigner signer(console, clock, keyFile);
  JSONSender sender(console, http);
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
  auto key = DeviceSigner::generate();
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
  EXPECT_TRUE(verifyRequestSignature(key->publicKeyHex(), signature, "POST",
                                     "/wp-content/plugins/tgdb/PCMonitorInfo.php", 1797328800,
                                     request.body));
  for (const auto& line : console.lines()) EXPECT_EQ(line.find(signature), std::string::npos);

  // Each request is signed at its own time.
  clock.sleepFor(11);
  sender.postJSON(url, {{"uuid", "U-1"}, {"permissionStatus", 0}});
  EXPECT_EQ(headerOf(http.requests().back(), "X-TG-Time"), "1797328811");
  EXPECT_NE(headerOf(http.requests().back(), "X-TG-Signature"), signature);
}

TEST(DeviceUUID, RemovesEveryWhiteSpaceCharacter) {
  struct Case {
    std::optional<std::string> output;
    std::string uuid;
  };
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
    EXPECT_EQ(console.lines(), std::vector<std::string>{c.uuid});
  }
}

}  // namespace
}  // namespace tg
