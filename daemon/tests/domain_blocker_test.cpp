/*
 * Runs the hosts-file operations against a sandboxed /etc and compares the resulting files,
 * console lines and shell commands with expected texts. The expectations are composed from the
 * same pieces as the real file: the Mac's own entries, the adult list, then the switched-on
 * categories followed by the escape routes. A test writes the files and sets the policy switches
 * first, calls one operation on the harness's daemon, then reads the files back. Two tests at the
 * end hook into the disk steps of HostsFolder, one failing each step and one killing the process
 * there, to show that the live file is left whole.
 */
#include "daemon/domain_blocker.h"
#include "daemon/escape_routes.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/text_lines.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

namespace fs = std::filesystem;
using tg::DiskStep;
using tg::daemon::blockDomains;
using tg::daemon::countMarker;
using tg::daemon::hostsEntriesOfList;
using tg::daemon::HostsFolder;
using tg::daemon::kEscapeList;
using tg::daemon::kEscapeMarker;
using tg::daemon::kSocialList;
using tg::daemon::kVideoList;
using tg::daemon::restoreBaseHosts;
using tg::daemon::verifyHostsFile;
using tg::daemon::writeBaseHosts;

// Paths as the daemon knows them; the sandbox maps them to its own folder. kHosts is the live
// file, kSnapshot a copy of the base without categories, and kOriginal the Mac's own entries as
// they were before any list was added.
constexpr const char* kHosts = "/etc/hosts";
constexpr const char* kSnapshot = "/etc/hostsBackup";
constexpr const char* kOriginal = "/etc/og_hosts_backup";
constexpr const char* kAdultFile = "/etc/pdomains.txt";
constexpr const char* kGamesFile = "/etc/gdomains.txt";
// Compared as an exact string with the commands that ran, so the two spaces at the end belong to
// it.
constexpr const char* kKillFirefox = "sudo kill -9 $(pgrep -f 'Firefox')  ";

// Binary mode keeps the bytes as stored, since the results are compared byte for byte. A file that
// cannot be opened gives an empty string here, not an error, so a wrong name shows up only in the
// comparisons that follow.
std::string testData(const std::string& name) {
  std::ifstream in(fs::path(TEST_DATA_DIR) / name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

const std::string kStockHosts = testData("hosts-macos-modern-observed.txt");
// Twenty domains, so that the base file is over the 1000 bytes below which it counts as damaged.
const std::string kAdultList =
    "pornhub.com\nxvideos.com\nredtube.com\nxnxx.com\nxhamster.com\nyouporn.com\ntube8.com\n"
    "spankbang.com\nyoujizz.com\nporn.com\nporntube.com\npornhd.com\neporner.com\ntxxx.com\n"
    "hqporner.com\nbeeg.com\nmotherless.com\nthumbzilla.com\npornhubpremium.com\nrule34.xxx\n";
const std::string kGamesList = "miniclip.com\npoki.com\n";

std::string base(const std::string& own = kStockHosts, const std::string& adult = kAdultList) {
  return own + hostsEntriesOfList(adult);
}

// The live file with categories: the base, an empty line, the entries, another empty line.
// The escape routes come last whenever any category is blocked.
std::string withCategories(const std::string& categories, const std::string& baseFile = base()) {
  // The lists are joined before they are turned into entries, so the blank lines at their ends
  // vanish. An empty argument gives a file with the escape routes alone, which is what a category
  // with an unreadable list leaves.
  return baseFile + "\n" + hostsEntriesOfList(categories + std::string(kEscapeList)) + "\n";
}

// A Mac after the installation: the lists in /etc, the hosts file saved and carrying the adult
// list, monitoring on and no category blocked.
class DomainBlocker : public ::testing::Test {
 protected:
  // Writes neither a hosts file nor the saved original, so a test starts as a first run unless it
  // calls installed().
  DomainBlocker() {
    sandbox().write(kAdultFile, kAdultList);
    sandbox().write(kGamesFile, kGamesList);
    h.w.policy.PCStatus = true;
  }
  const tg::testing::SandboxRoot& sandbox() const { return h.ts.sandbox; }
  std::optional<std::string> file(const char* fixed) const { return sandbox().read(fixed); }
  // The saved original is the stock file whatever live file is passed. No snapshot is written; a
  // test that needs one adds it after this call.
  void installed(const std::string& live = base()) {
    sandbox().write(kOriginal, kStockHosts);
    sandbox().write(kHosts, live);
  }
  // Takes games, video, social in that order and leaves the monitoring flag alone; with PCStatus
  // false the three count as off.
  void switches(bool games, bool video, bool social) {
    h.w.policy.mainSwitchGaming = games;
    h.w.policy.mainSwitchYoutube = video;
    h.w.policy.mainSwitchSocialMedia = social;
  }
  std::vector<std::string> lines() const { return h.ts.console.lines(); }
  // Names in /etc that the blocker may have left behind.
  std::set<std::string> leftovers() const {
    // Collects the names in a set, so the order in which the directory is read does not matter.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox().path("/etc"))) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 tests for a prefix. "hostsTemp" covers hostsTemp2 as well, while
      // hostsBackup does not match and may stay.
      if (name.rfind(".", 0) == 0 || name.rfind("hostsTemp", 0) == 0) names.insert(name);
    }
    return names;
  }
  Harness h;
};

TEST(BuiltInLists, HaveTheirSizesAndMarkersFirst) {
  // Sizes in bytes, line feeds included, pin the built-in text. A deliberate change to a list
  // needs new numbers here and in the domain counts below.
  EXPECT_EQ(kVideoList.size(), 818u);
  EXPECT_EQ(kSocialList.size(), 324u);
  const auto domains = [](std::string_view list) {
    // The lists begin and end with a line feed, so the split gives empty strings that must go
    // before counting or before asking for the first domain.
    auto lines = tg::splitAtNewlines(list);
    std::erase(lines, std::string());
    return lines;
  };
  EXPECT_EQ(domains(kVideoList).size(), 61u);
  EXPECT_EQ(domains(kSocialList).size(), 28u);
  // Each service with its other hosts.
  const auto video = domains(kVideoList);
  for (const char* host : {"m.youtube.com", "youtu.be", "youtube-nocookie.com",
                           "redirector.googlevideo.com", "player.twitch.tv", "max.com"}) {
    EXPECT_NE(std::find(video.begin(), video.end(), host), video.end()) << host;
  }
  for (const char* host : {"x.com", "t.co", "discord.gg", "redd.it", "v.redd.it", "fb.watch"}) {
    const auto social = domains(kSocialList);
    EXPECT_NE(std::find(social.begin(), social.end(), host), social.end()) << host;
  }
  // The first domain is the category's marker, and verifying the hosts file depends on finding its
  // www line once.
  EXPECT_EQ(domains(kVideoList).front(), "youtube.com");
  EXPECT_EQ(domains(kSocialList).front(), "instagram.com");
  // The line feeds at both ends let lists be joined without a check: a games file ending in
  // "poki.com" followed by "\ninstagram.com" still gives two names, not one.
  EXPECT_EQ(kVideoList.front(), '\n');
  EXPECT_EQ(kVideoList.back(), '\n');
  // Each marker line occurs exactly once in the entries of its own list and nowhere else.
  EXPECT_EQ(countMarker(hostsEntriesOfList(kVideoList), "youtube.com"), 1u);
  EXPECT_EQ(countMarker(hostsEntriesOfList(kSocialList), "instagram.com"), 1u);
  // A marker found in another category's entries would make a switched-off category look present,
  // and the file would be taken for a damaged one.
  EXPECT_EQ(countMarker(hostsEntriesOfList(kVideoList), "instagram.com"), 0u);
  EXPECT_EQ(countMarker(hostsEntriesOfList(kSocialList), "youtube.com"), 0u);
}

TEST(BuiltInLists, TheEscapeRoutesAreBareHostNamesWithTheirMarkerFirstAndOnlyOnce) {
  auto names = tg::splitAtNewlines(kEscapeList);
  EXPECT_EQ(kEscapeList.front(), '\n');
  EXPECT_EQ(kEscapeList.back(), '\n');
  std::erase(names, std::string());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), kEscapeMarker);
  std::set<std::string> seen;
  for (const std::string& name : names) {
    EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    EXPECT_FALSE(name.starts_with("www.")) << name;
    // Lines are not trimmed when entries are made, so a stray space, carriage return or capital
    // letter would go into the hosts file as it is.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos)
        << name;
  }
  // The resolvers the browsers offer in their secure-DNS settings, and Tor's downloads.
  for (const char* host : {"mozilla.cloudflare-dns.com", "dns.google", "dns.quad9.net",
                           "firefox.dns.nextdns.io", "doh.opendns.com", "dist.torproject.org"}) {
    EXPECT_TRUE(seen.contains(host)) << host;
  }
  const std::string entries = hostsEntriesOfList(kEscapeList);
  EXPECT_EQ(countMarker(entries, kEscapeMarker), 1u);
  for (std::string_view other :
       {std::string_view("youtube.com"), std::string_view("instagram.com")})
    EXPECT_EQ(countMarker(entries, other), 0u);
  // With no such marker among the video and social entries, its count tells on its own whether the
  // escape routes are in the file.
  EXPECT_EQ(countMarker(hostsEntriesOfList(std::string(kVideoList) + std::string(kSocialList)),
                        kEscapeMarker),
            0u);
}

TEST(HostsEntries, TwoLinesPerNonEmptyLineOfAnyNewline) {
  // Three names give six lines. The blank lines between them, ended by CRLF or LF, give none, and
  // c.net counts although no newline follows it.
  EXPECT_EQ(hostsEntriesOfList("a.com\r\n\r\nb.org\n\nc.net"),
            "127.0.0.1 a.com\n127.0.0.1 www.a.com\n127.0.0.1 b.org\n127.0.0.1 www.b.org\n"
            "127.0.0.1 c.net\n127.0.0.1 www.c.net\n");
  // Lines are not trimmed.
  EXPECT_EQ(hostsEntriesOfList(" a.com"), "127.0.0.1  a.com\n127.0.0.1 www. a.com\n");
}

// The count is the number of pieces a split at the marker line gives, minus one.
TEST(HostsEntries, MarkerCountsAsASplitWouldCount) {
  // A plain second implementation to compare with. The search goes on after the end of each match,
  // so overlapping matches are not counted.
  const auto bySplit = [](const std::string& text, const std::string& domain) {
    const std::string marker = "127.0.0.1 www." + domain;
    std::size_t pieces = 1;
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + marker.size())) {
      ++pieces;
    }
    return pieces - 1;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "a.com"},
      {"127.0.0.1 www.a.com", "a.com"},
      {"127.0.0.1 www.a.com\n127.0.0.1 www.a.com\n", "a.com"},
      {"127.0.0.1 www.a.com127.0.0.1 www.a.com", "a.com"},
      {"127.0.0.1 a.com\n127.0.0.2 www.a.com\nwww.a.com\n", "a.com"},
      {"127.0.0.1 www.a.com.au\n", "a.com"},
      {"a.com127.0.0.1 www.a.coma.com", "a.com"},
      {"127.0.0.1 www.a.a.a.a\n", "a.a"},
      {"127.0.0.1 www.1 www.1 www.1 www.1", "1 www.1"},
  };
  for (const auto& [text, domain] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(countMarker(text, domain), bySplit(text, domain));
  }
  // Fixed numbers as well, so that the two implementations cannot agree on a wrong count
  // unnoticed.
  EXPECT_EQ(countMarker("127.0.0.1 www.a.com\n127.0.0.1 www.a.com", "a.com"), 2u);
  EXPECT_EQ(countMarker("127.0.0.1 a.com\n", "a.com"), 0u);
}

// Neither the saved original nor a snapshot exists yet, so the run has to save the Mac's own
// entries before it replaces the live file. With no category on, the live file and the snapshot
// both end up as the base.
TEST_F(DomainBlocker, FirstRunWithTheStockHostsFile) {
  sandbox().write(kHosts, kStockHosts);
  blockDomains(h.w);

  EXPECT_EQ(file(kOriginal), kStockHosts);
  EXPECT_EQ(file(kHosts), base());
  EXPECT_EQ(file(kSnapshot), base());
  // The whole log is compared in order, so a console line added, dropped or moved in the operation
  // fails here. The final line is the size in bytes of the finished base.
  const std::vector<std::string> expected = {"blocking domains",
                                             "213",
                                             "ogHostsBackup successfully created",
                                             "hosts successfully deleted",
                                             "created hosts",
                                             "read pdomains content",
                                             "splitting content at new line",
                                             "hosts doesnt exist",
                                             "hosts successfully deleted",
                                             "created hosts",
                                             "read pdomains content",
                                             "splitting content at new line",
                                             "hosts successfully deleted",
                                             "step1",
                                             "step2",
                                             "step3",
                                             std::to_string(base().size())};
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(h.ts.commands.count(kKillFirefox), 0) << "no category was written";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DomainBlocker, FirstRunWithGamesBlockedWritesTheCategoryAfterTheBase) {
  // A hosts file with other contents than the stock one shows that the Mac's own entries are
  // carried over into the original, the snapshot and the live file alike.
  sandbox().write(kHosts, testData("hosts-macos-default-selfcontrol.txt"));
  switches(true, false, false);
  blockDomains(h.w);
  const std::string own = testData("hosts-macos-default-selfcontrol.txt");
  EXPECT_EQ(file(kOriginal), own);
  EXPECT_EQ(file(kSnapshot), base(own));
  EXPECT_EQ(file(kHosts), withCategories(kGamesList, base(own)));
  // The log is compared from this line on; what comes before belongs to building the base, which
  // the test above covers.
  const auto tail = linesFrom(lines(), "step4,5,6,7");
  const std::vector<std::string> expected = {"step4,5,6,7", sandbox().path(kGamesFile).string(),
                                             "step8",       "step9",
                                             "step10",      "hostsTemp2 successfully deleted",
                                             "step2",       "hostsTemp successfully deleted"};
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(h.ts.commands.count(kKillFirefox), 1);
  EXPECT_TRUE(leftovers().empty());
}

// One row: the files before, the switches, the operation, and the files after.
struct Case {
  const char* name;
  std::optional<std::string> live;      // /etc/hosts before (absent: missing)
  std::optional<std::string> snapshot;  // /etc/hostsBackup before
  // The rows fill the fields by position, so four flags follow one another: games, video, social,
  // monitoring. Swapping two of them still compiles and quietly tests something else.
  bool games, video, social;
  bool monitoring;
  // A plain function pointer. blockDomains also has a form that takes a HostsFolder; this type
  // selects the one with the daemon alone.
  void (*operation)(tg::daemon::Wardend&);
  // Absent means that the file must not exist afterwards, here and for the snapshot.
  std::optional<std::string> liveAfter;
  std::optional<std::string> snapshotAfter;
  std::vector<std::string> printed;  // lines that must be among the printed ones
};

TEST_F(DomainBlocker, HostsFileTable) {
  const std::string games = withCategories(kGamesList);
  // Social comes before video in the live file, and games before both, whichever order the
  // switches were turned on in.
  const std::string socialAndVideo =
      withCategories(std::string(kSocialList) + std::string(kVideoList));
  const std::string all =
      withCategories(kGamesList + std::string(kSocialList) + std::string(kVideoList));
  // The www line alone, without its plain partner, is enough to count as a video marker and to
  // have the base restored.
  const std::string handVideo = base() + "127.0.0.1 www.youtube.com\n";
  // The snapshot column shows which way a file was repaired. Where the base is restored from a
  // snapshot whose adult marker occurs once, the snapshot is moved into place and is gone
  // afterwards. Where it is missing or its marker count is 0, the base is rebuilt and a new
  // snapshot stays. Blocking keeps a snapshot beside the live file in every row, and switching
  // everything off through blockDomains leaves it there too.
  const std::vector<Case> cases = {
      {"games switched on",
       base(),
       std::nullopt,
       true,
       false,
       false,
       true,
       blockDomains,
       games,
       base(),
       {"step10"}},
      {"social before video, each once",
       base(),
       std::nullopt,
       false,
       true,
       true,
       true,
       blockDomains,
       socialAndVideo,
       base(),
       {}},
      {"all three",
       games,
       base(),
       true,
       true,
       true,
       true,
       blockDomains,
       all,
       base(),
       {"number of pornhub occurrences: 1", "hosts successfully replaced",
        "hostsBackup successfully deleted"}},
      {"all switched off: the snapshot at once, kept",
       all,
       base(),
       false,
       false,
       false,
       true,
       blockDomains,
       base(),
       base(),
       {}},
      {"monitoring off counts as all off",
       all,
       base(),
       true,
       true,
       true,
       false,
       blockDomains,
       base(),
       base(),
       {}},
      {"all off, live file already the snapshot",
       base(),
       base(),
       false,
       false,
       false,
       true,
       blockDomains,
       base(),
       base(),
       {}},
      {"a live file under 1000 bytes is rebuilt",
       "127.0.0.1 x\n",
       base(),
       true,
       false,
       false,
       true,
       blockDomains,
       games,
       base(),
       {"hosts doesnt exist"}},
      {"verify: intact games file left alone",
       games,
       base(),
       true,
       false,
       false,
       true,
       verifyHostsFile,
       games,
       base(),
       {}},
      {"verify: live cut to the snapshot's size",
       base(),
       base(),
       true,
       false,
       false,
       true,
       verifyHostsFile,
       games,
       base(),
       {"blocking domains"}},
      {"verify: video switched on but missing",
       games,
       base(),
       true,
       true,
       false,
       true,
       verifyHostsFile,
       withCategories(kGamesList + std::string(kVideoList)),
       base(),
       {"blocking domains"}},
      {"verify: games listed twice",
       games + hostsEntriesOfList(kGamesList),
       base(),
       true,
       false,
       false,
       true,
       verifyHostsFile,
       games,
       base(),
       {"blocking domains"}},
      {"verify: the escape routes taken out by hand",
       base() + "\n" + hostsEntriesOfList(kGamesList) + "\n",
       base(),
       true,
       false,
       false,
       true,
       verifyHostsFile,
       games,
       base(),
       {"blocking domains"}},
      {"verify off: escape routes left behind",
       base() + "\n" + hostsEntriesOfList(std::string(kEscapeList)) + "\n",
       base(),
       false,
       false,
       false,
       true,
       verifyHostsFile,
       base(),
       std::nullopt,
       {}},
      {"verify: no snapshot while blocking",
       games,
       std::nullopt,
       true,
       false,
       false,
       true,
       verifyHostsFile,
       games,
       base(),
       {"hostsbackup doesnt exist", "blocking domains"}},
      {"verify: live file missing",
       std::nullopt,
       base(),
       true,
       false,
       false,
       true,
       verifyHostsFile,
       games,
       base(),
       {"hosts doesnt exist", "blocking domains"}},
      {"verify off: clean file untouched",
       base(),
       std::nullopt,
       false,
       false,
       false,
       true,
       verifyHostsFile,
       base(),
       std::nullopt,
       {}},
      {"verify off: a video marker added by hand restores the base",
       handVideo,
       base(),
       false,
       false,
       false,
       true,
       verifyHostsFile,
       base(),
       std::nullopt,
       {"hosts successfully replaced", "hostsBackup successfully deleted"}},
      {"verify off: snapshot without the adult marker is rebuilt",
       base(),
       kStockHosts,
       false,
       false,
       false,
       true,
       verifyHostsFile,
       base(),
       base(),
       {"number of pornhub occurrences: 0"}},
      {"restore: the snapshot is used up",
       games,
       base(),
       true,
       false,
       false,
       true,
       restoreBaseHosts,
       base(),
       std::nullopt,
       {"number of pornhub occurrences: 1"}},
      {"restore without a snapshot rebuilds the base",
       games,
       std::nullopt,
       true,
       false,
       false,
       true,
       restoreBaseHosts,
       base(),
       base(),
       {"created hosts"}},
      {"write base",
       all,
       std::nullopt,
       true,
       true,
       true,
       true,
       writeBaseHosts,
       base(),
       base(),
       {"read pdomains content"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own harness instead of the fixture's, so files, switches and console lines
    // of one row cannot help the next one pass.
    Harness fresh;
    const auto& box = fresh.ts.sandbox;
    box.write(kAdultFile, kAdultList);
    box.write(kGamesFile, kGamesList);
    box.write(kOriginal, kStockHosts);
    if (c.live) box.write(kHosts, *c.live);
    if (c.snapshot) box.write(kSnapshot, *c.snapshot);
    fresh.w.policy.PCStatus = c.monitoring;
    fresh.w.policy.mainSwitchGaming = c.games;
    fresh.w.policy.mainSwitchYoutube = c.video;
    fresh.w.policy.mainSwitchSocialMedia = c.social;
    c.operation(fresh.w);
    EXPECT_EQ(box.read(kHosts), c.liveAfter);
    EXPECT_EQ(box.read(kSnapshot), c.snapshotAfter);
    // No operation may touch the saved original: it is the source of the Mac's own entries
    // whenever the base is rebuilt.
    EXPECT_EQ(box.read(kOriginal), kStockHosts);
    EXPECT_FALSE(box.exists("/etc/hostsTemp"));
    EXPECT_FALSE(box.exists("/etc/hostsTemp2"));
    for (const std::string& line : c.printed) {
      EXPECT_TRUE(fresh.ts.console.printed(line)) << line;
    }
    // Markers of what is blocked, once each; of what is not, none.
    const std::string live = box.read(kHosts).value_or("");
    using Operation = void (*)(tg::daemon::Wardend&);
    // Restoring and writing the base leave out the categories whatever the switches say. The cast
    // spells out the one-argument form, so the comparison holds even if an operation gains an
    // overload.
    const bool blocking = c.monitoring && c.operation != static_cast<Operation>(restoreBaseHosts) &&
                          c.operation != static_cast<Operation>(writeBaseHosts);
    // The row "all three" expects 1, 1 and 1 here; "monitoring off counts as all off" has the same
    // switches and expects 0, 0 and 0.
    EXPECT_EQ(countMarker(live, "miniclip.com"), blocking && c.games ? 1u : 0u);
    EXPECT_EQ(countMarker(live, "youtube.com"), blocking && c.video ? 1u : 0u);
    EXPECT_EQ(countMarker(live, "instagram.com"), blocking && c.social ? 1u : 0u);
  }
}

TEST_F(DomainBlocker, AnIntactFileIsNotWrittenAgain) {
  switches(true, false, false);
  installed(withCategories(kGamesList));
  sandbox().write(kSnapshot, base());
  struct stat before {};
  ASSERT_EQ(::stat(sandbox().path(kHosts).c_str(), &before), 0);
  verifyHostsFile(h.w);
  struct stat after {};
  ASSERT_EQ(::stat(sandbox().path(kHosts).c_str(), &after), 0);
  // A file put in place of the old one would normally have another inode even with the same bytes,
  // which a comparison of the contents could not show.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Just the sizes of the live file and the snapshot are printed; a repair would have added
  // "blocking domains".
  EXPECT_EQ(lines(), (std::vector<std::string>{std::to_string(withCategories(kGamesList).size()),
                                               std::to_string(base().size())}));
}

TEST_F(DomainBlocker, DuplicatedAdultMarkerRebuildsTheBaseOnEveryCheck) {
  // Two pornhub.com lines give a count of 2, and a snapshot is used only at a count of 1. The
  // rebuild reads the same list, so the next check finds 2 again; pornhubpremium.com adds nothing
  // to the count.
  const std::string doubled = kAdultList + "pornhub.com\n";
  sandbox().write(kAdultFile, doubled);
  installed(base(kStockHosts, doubled));
  sandbox().write(kSnapshot, base(kStockHosts, doubled));
  for (int check = 0; check < 2; ++check) {
    h.ts.console.clear();
    verifyHostsFile(h.w);
    EXPECT_TRUE(h.ts.console.printed("number of pornhub occurrences: 2"));
    EXPECT_TRUE(h.ts.console.printed("read pdomains content")) << "the base is rebuilt";
  }
  EXPECT_EQ(file(kHosts), base(kStockHosts, doubled));
  EXPECT_EQ(file(kSnapshot), base(kStockHosts, doubled));
}

TEST_F(DomainBlocker, ListWithBlankLinesAndCRLF) {
  sandbox().write(kGamesFile, "miniclip.com\r\n\r\n\npoki.com\r\n");
  installed();
  switches(true, false, false);
  blockDomains(h.w);
  // The games entries are written out by hand so that this check does not lean on
  // hostsEntriesOfList for them. A carriage return left at the end of a name would show here.
  EXPECT_EQ(file(kHosts), base() + "\n127.0.0.1 miniclip.com\n127.0.0.1 www.miniclip.com\n" +
                              "127.0.0.1 poki.com\n127.0.0.1 www.poki.com\n" +
                              hostsEntriesOfList(kEscapeList) + "\n");
}

TEST_F(DomainBlocker, OwnEntriesWithoutAFinalLineFeedShareALineWithTheFirstAdultEntry) {
  sandbox().write(kOriginal, "127.0.0.1\tlocalhost");
  writeBaseHosts(h.w);
  EXPECT_EQ(file(kHosts), "127.0.0.1\tlocalhost" + hostsEntriesOfList(kAdultList));
  EXPECT_TRUE(file(kHosts)->starts_with("127.0.0.1\tlocalhost127.0.0.1 pornhub.com\n"));
}

TEST_F(DomainBlocker, MissingOrUnreadableListsLeaveTheirEntriesOut) {
  installed();
  fs::remove(sandbox().path(kGamesFile));
  switches(true, false, false);
  blockDomains(h.w);
  EXPECT_TRUE(h.ts.console.printedContaining("Cannot read " + sandbox().path(kGamesFile).string()));
  // The category still counts as switched on when its list cannot be read, so the escape routes
  // are written without any games.
  EXPECT_EQ(file(kHosts), withCategories(""));

  // The byte 0xff never occurs in UTF-8. The list is refused as a whole, not line by line, and the
  // base falls back to the Mac's own entries.
  sandbox().write(kAdultFile, "porn\xff.com\n");
  h.ts.console.clear();
  writeBaseHosts(h.w);
  EXPECT_TRUE(h.ts.console.printed("Cannot read " + sandbox().path(kAdultFile).string() +
                                   ": the text is not UTF-8"));
  EXPECT_EQ(file(kHosts), kStockHosts);
}

TEST_F(DomainBlocker, FirefoxIsEndedWhenCategoriesAreWrittenAndReopenedOnlyFromTheFront) {
  installed();
  switches(false, true, false);
  h.ts.desktop.setFrontmost("Firefox");
  blockDomains(h.w);
  const std::string reopen =
      "open -a " + h.ts.sandbox.layout().shellPath("/Applications/Firefox.app");
  // The order matters: Firefox is ended first, then opened again, because it was the frontmost
  // application.
  EXPECT_EQ(h.ts.commands.ran(), (std::vector<std::string>{kKillFirefox, reopen}));
  EXPECT_EQ(lines().back(), "restarting Firefox");

  // A second harness gives a fresh live file without categories and an empty list of commands.
  Harness other;
  other.ts.sandbox.write(kAdultFile, kAdultList);
  other.ts.sandbox.write(kOriginal, kStockHosts);
  other.ts.sandbox.write(kHosts, base());
  other.w.policy.PCStatus = true;
  other.w.policy.mainSwitchSocialMedia = true;
  other.ts.desktop.setFrontmost("Safari");
  blockDomains(other.w);
  EXPECT_EQ(other.ts.commands.ran(), std::vector<std::string>{kKillFirefox});

  other.ts.commands.clear();
  // With no frontmost application known, nothing is reopened. The categories are already in the
  // file from the call before, yet this call ends Firefox again.
  other.ts.desktop.setFrontmost(std::nullopt);
  blockDomains(other.w);
  EXPECT_EQ(other.ts.commands.ran(), std::vector<std::string>{kKillFirefox});
}

// The descriptors the process holds open (the listing's own included, the same each time).
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/dev/fd")) ++count;
  return count;
}

// A disk that fills up at each step of the writes in turn: every file is either as it was or
// completely new, the failure is printed, and no temporary file or open descriptor stays behind.
TEST_F(DomainBlocker, AFullDiskAtAnyWriteLeavesTheOldFiles) {
  // Neither original nor snapshot is written, so the operation takes the long way of a first run
  // and the steps that save the original are tested too.
  const auto prepare = [](const tg::testing::SandboxRoot& box) {
    box.write(kAdultFile, kAdultList);
    box.write(kGamesFile, kGamesList);
    box.write(kHosts, kStockHosts);
  };
  int steps = 0;
  {
    Harness clean;
    prepare(clean.ts.sandbox);
    clean.w.policy.PCStatus = true;
    clean.w.policy.mainSwitchGaming = true;
    // The hook is called at each disk step and its result taken as an error number; 0 lets the
    // step go ahead. This run only counts the steps, so the loop below knows how many there are to
    // fail.
    HostsFolder files(clean.ts.sandbox.layout(), [&](DiskStep) {
      ++steps;
      return 0;
    });
    blockDomains(clean.w, files);
    ASSERT_EQ(clean.ts.sandbox.read(kHosts), withCategories(kGamesList));
  }
  // Without this, a hook that was never called would leave the loop below with nothing to do, and
  // the test would pass having checked nothing.
  ASSERT_GT(steps, 6);
  for (int failing = 1; failing <= steps; ++failing) {
    SCOPED_TRACE(failing);
    Harness full;
    prepare(full.ts.sandbox);
    full.w.policy.PCStatus = true;
    full.w.policy.mainSwitchGaming = true;
    int step = 0;
    // Exactly one step fails. With failing at 3, steps 1 and 2 succeed, step 3 reports a full disk
    // and later steps succeed again, so the code also has to cope with space coming back midway.
    HostsFolder files(full.ts.sandbox.layout(),
                      [&](DiskStep) { return ++step == failing ? ENOSPC : 0; });
    const std::size_t descriptors = openDescriptors();
    blockDomains(full.w, files);
    EXPECT_EQ(openDescriptors(), descriptors);
    const auto live = full.ts.sandbox.read(kHosts);
    // The base without its categories is not accepted either: the live file goes from the old text
    // to the finished one with no stage left in between.
    EXPECT_TRUE(live == kStockHosts || live == withCategories(kGamesList));
    const auto original = full.ts.sandbox.read(kOriginal);
    // A missing original is fine if saving it was the step that failed, but a partly written one
    // is not.
    EXPECT_TRUE(!original || original == kStockHosts);
    if (live != kStockHosts) {
      // Once the live file has changed, the original is the one place that still holds the Mac's
      // own entries by themselves.
      EXPECT_EQ(original, kStockHosts) << "saved before the live file";
    }
    EXPECT_TRUE(full.ts.console.printedContaining("No space left on device"));
    for (const auto& entry : fs::directory_iterator(full.ts.sandbox.path("/etc"))) {
      EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
    // The next run completes the work.
    full.ts.console.clear();
    blockDomains(full.w);
    EXPECT_EQ(full.ts.sandbox.read(kHosts), withCategories(kGamesList));
    EXPECT_EQ(full.ts.sandbox.read(kOriginal), kStockHosts);
  }
}

// The process is ended at each step of the writes in turn, as a kill or a power cut would end
// it: the live file is always whole, the old one or the new one.
TEST_F(DomainBlocker, EndedAtAnyWriteTheLiveFileIsAlwaysWhole) {
  const std::string before = withCategories(kGamesList);
  const std::string after = withCategories(kGamesList + std::string(kVideoList));
  bool finished = false;
  // No counting run is needed: killedAt grows until the child gets through all its steps and exits
  // by itself. The limit of 100 stops the loop if that never happens, which leaves room for at
  // most 98 steps.
  for (int killedAt = 1; !finished && killedAt < 100; ++killedAt) {
    SCOPED_TRACE(killedAt);
    Harness run;
    const auto& box = run.ts.sandbox;
    box.write(kAdultFile, kAdultList);
    box.write(kGamesFile, kGamesList);
    box.write(kOriginal, kStockHosts);
    box.write(kHosts, before);
    box.write(kSnapshot, base());
    run.w.policy.PCStatus = true;
    run.w.policy.mainSwitchGaming = true;
    run.w.policy.mainSwitchYoutube = true;

    // Nothing buffered may be written twice, by the child as well.
    std::fflush(nullptr);
    // The child works on the same sandbox files but on its own copy of the daemon's memory, so the
    // parent's harness is unchanged when it checks the result. The child leaves through _exit,
    // which skips the destructors and the remaining tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int step = 0;
      HostsFolder files(box.layout(), [&](DiskStep) {
        // SIGKILL cannot be caught, so no destructor or cleanup code runs and temporary files stay
        // as a power cut would leave them.
        if (++step == killedAt) ::raise(SIGKILL);
        return 0;
      });
      blockDomains(run.w, files);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!finished) {
      // Any other end, such as a crash or an exit code other than 0, stops the test instead of
      // passing for the intended kill.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    const auto live = box.read(kHosts);
    EXPECT_TRUE(live == before || live == after) << live.value_or("(missing)");
    // Adding video changes the live file alone, so the snapshot has to be intact whichever step
    // was cut off.
    EXPECT_EQ(box.read(kSnapshot), base());
    if (finished) {
      EXPECT_EQ(live, after);
    }
    // A later check puts everything right.
    verifyHostsFile(run.w);
    // If the old file survived, it has no video marker, which makes the check write the categories
    // again; if the new one is in place, it stays as it is.
    EXPECT_EQ(box.read(kHosts), after);
    EXPECT_EQ(box.read(kSnapshot), base());
  }
  EXPECT_TRUE(finished) << "the operation never ran to its end";
}

}  // namespace
}  // namespace tg::daemon::testing
