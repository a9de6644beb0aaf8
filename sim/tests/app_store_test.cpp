// The App Store search stand-in answers as the real service does: in its text form, lookups by
// bundle identifier, searches by name.
#include "sim/app_store.h"

#include <gtest/gtest.h>

#include "common/platform/http.h"
#include "common/testing/fakes.h"
#include "common/testing/tls_certificate.h"
#include "sim/processes.h"

namespace tg::sim {
namespace {

// Order matters here: the tests below pick entries by index, 0 for the game and 2 for Pages, and
// the searches expect their results in this order.
const std::vector<AppStoreEntry> kCatalog = {
    {"Geometry Dash", "com.robtop.geometrydash", "Games"},
    {"Geometry Dash Lite", "com.robtop.geometrydashlite", "Games"},
    {"Pages", "com.apple.iWork.Pages", "Productivity"},
};

TEST(AppStoreStandIn, AnswersInTheRealServicesTextForm) {
  // The entry of the real answer the stand-in's answers are made from gives that answer back,
  // byte for byte.
  const std::string real = readWholeFile(REAL_ANSWER);
  // Stops on an empty sample, so that a mismatch below can only concern the form of the answer.
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(appStoreAnswer({{"Contacts", "com.apple.MobileAddressBook", "Utilities"}}), real);

  const std::string game = appStoreAnswer({kCatalog[0]});
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(game.rfind("{\n \"resultCount\":1,\n \"results\": [\n{", 0), 0u);
  for (const char* member :
       {"\"trackName\":\"Geometry Dash\", ", "\"bundleId\":\"com.robtop.geometrydash\", ",
        "\"primaryGenreName\":\"Games\", ", "\"genres\":[\"Games\"], "}) {
    EXPECT_NE(game.find(member), std::string::npos) << member;
  }
  // Answers are made from the Contacts entry, so its identifier must not survive in another app's
  // answer.
  EXPECT_EQ(game.find("com.apple.MobileAddressBook"), std::string::npos);
  EXPECT_EQ(appStoreAnswer({}), "{\n \"resultCount\":0,\n \"results\": []\n}\n");
}

TEST(AppStoreStandIn, LooksUpByBundleIdentifierAndSearchesByName) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> parameters;
    std::vector<std::string> found;
  };
  // A lookup needs the whole identifier: "com.robtop" begins two entries yet finds neither. A
  // search ignores case and accepts part of a name: "geometry dash" fits two entries, and the
  // limit of 1 keeps the first. Without a term nothing is found, and an unknown endpoint finds
  // nothing even for "Pages", which is in the catalog.
  const std::vector<Case> cases = {
      {"lookup", {{"bundleId", "com.robtop.geometrydash"}}, {"com.robtop.geometrydash"}},
      {"lookup", {{"bundleId", "com.robtop"}}, {}},
      {"lookup", {{"bundleId", "com.kid.dash"}}, {}},
      {"search", {{"term", "geometry dash"}, {"limit", "1"}}, {"com.robtop.geometrydash"}},
      {"search",
       {{"term", "Geometry"}},
       {"com.robtop.geometrydash", "com.robtop.geometrydashlite"}},
      {"search", {{"term", "Homework"}, {"limit", "1"}}, {}},
      {"search", {}, {}},
      {"other", {{"term", "Pages"}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const auto& entry : appStoreFind(kCatalog, c.endpoint, c.parameters))
      ids.push_back(entry.bundleId);
    // Comparing whole vectors checks the order and the number of results as well as their
    // identifiers.
    EXPECT_EQ(ids, c.found) << c.endpoint;
  }
}

TEST(AppStoreStandIn, AnswersOverHttpsAndRecordsTheRequests) {
  const tg::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.ok());
  AppStoreStandIn store(kCatalog, certificate.certFile(), certificate.keyFile());
  ASSERT_TRUE(store.ok());
  tg::testing::FakeConsole console;
  CurlHttp http(certificate.certFile());
  const auto answer =
      http.exchange(store.url() + "/lookup?bundleId=com.robtop.geometrydash", {}, "{}");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->body, appStoreAnswer({kCatalog[0]}));
  const auto search = http.exchange(
      store.url() + "/search?term=Pages&entity=macSoftware,iPadSoftware&limit=1", {}, "{}");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->body, appStoreAnswer({kCatalog[2]}));
  // Requests are kept in order of arrival, each as the endpoint without its slash and the deciding
  // parameter; entity and limit do not appear.
  EXPECT_EQ(store.requests(), (std::vector<std::string>{"lookup bundleId=com.robtop.geometrydash",
                                                        "search term=Pages"}));
}

}  // namespace
}  // namespace tg::sim
