// The block lists as the domain blocker counts them: one bare domain per line, and each list's
// marker line present exactly once in the hosts entries it produces.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "daemon/browser_tab_guard.h"

namespace {

std::vector<std::string> lines(const std::string& file) {
  std::ifstream in(std::string(PACKAGING_DIR) + "/" + file, std::ios::binary);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The hosts entries of a list, as the domain blocker writes them.
std::string hostsEntries(const std::vector<std::string>& domains) {
  std::string text;
  for (const auto& d : domains) text += "127.0.0.1 " + d + "\n127.0.0.1 www." + d + "\n";
  return text;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size()))
    ++n;
  return n;
}

TEST(BlockLists, HoldBareDomainsAndTheirMarkersExactlyOnce) {
  const std::regex bareDomain("([a-z0-9]([a-z0-9-]*[a-z0-9])?\\.)+[a-z][a-z0-9-]*[a-z0-9]");
  struct List {
    std::string file;
    std::string marker;
  };
  const std::vector<List> lists = {{"gdomains.txt", GAMES_MARKER}, {"pdomains.txt", ADULT_MARKER}};
  std::set<std::string> everyDomain;
  for (const auto& list : lists) {
    const auto domains = lines(list.file);
    ASSERT_GE(domains.size(), 40u) << list.file;
    std::set<std::string> seen;
    for (const auto& d : domains) {
      EXPECT_TRUE(std::regex_match(d, bareDomain)) << list.file << ": \"" << d << "\"";
      EXPECT_NE(d.rfind("www.", 0), 0u) << list.file << ": " << d;
      EXPECT_TRUE(seen.insert(d).second) << list.file << " repeats " << d;
      EXPECT_TRUE(everyDomain.insert(d).second) << d << " is in both lists";
    }
    const std::string hosts = hostsEntries(domains);
    EXPECT_EQ(count(hosts, "127.0.0.1 www." + list.marker + "\n"), 1u) << list.file;
    // The count is of the marker text, so no other entry may start with it either.
    EXPECT_EQ(count(hosts, "127.0.0.1 www." + list.marker), 1u) << list.file;
    // The video and social markers are counted in the same hosts file.
    EXPECT_EQ(count(hosts, "www.youtube.com"), 0u) << list.file;
    EXPECT_EQ(count(hosts, "www.instagram.com"), 0u) << list.file;
  }
}

// The tab guard's games group names sites the games list blocks in the hosts file as well, the
// game-streaming sites among them.
TEST(BlockLists, TheTabGuardsGameSitesAreOnTheGamesList) {
  const auto games = lines("gdomains.txt");
  const std::set<std::string> listed(games.begin(), games.end());
  for (const std::string_view site : tg::daemon::tab_rules::kGames) {
    EXPECT_EQ(listed.count(std::string(site)), 1u) << site;
  }
  for (const char* streaming : {"now.gg", "play.geforcenow.com", "luna.amazon.com"}) {
    EXPECT_EQ(listed.count(streaming), 1u) << streaming;
  }
}

}  // namespace
