#include "daemon/self_update.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/command_runner.h"
#include "common/testing/tls_certificate.h"
#include "daemon/enforcement_loop.h"
#include "daemon/self_repair.h"
#include "daemon/startup.h"
#include "daemon_test_support.h"
#include "installation_support.h"

namespace tg::daemon::testing {
namespace {

namespace fs = std::filesystem;
using tg::daemon::ArchiveEntry;
using tg::daemon::checkListing;
using tg::daemon::checkUnpacked;
using tg::daemon::kComponents;
using tg::daemon::parseArchiveListing;
using tg::daemon::selfUpdate;
using tg::testing::FakeCommands;

constexpr const char* kArchiveURL = "https://service.test/wp-content/uploads/TGMacUpdate-1.1.zip";

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeWhole(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The download folders left in the sandbox's /private/tmp.
std::vector<std::string> downloadFolders(const tg::testing::SandboxRoot& sandbox) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(sandbox.path("/private/tmp"))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("TGMacUpdate")) out.push_back(name);
  }
  return out;
}

// A release made and signed as a real one is, served to the daemon's download commands; unzip
// is the real tool.
class SelfUpdate : public ::testing::Test {
 public:
  SelfUpdate() {
    installComponents(h.ts.sandbox);
    fs::create_directories(content_);
    const auto publicKey = real_.runProgram(SIGN_RELEASE, {"keygen", keyFile_.string()});
    h.ts.settings.updateKey = tg::trimmed(publicKey.value_or(""));
    h.ts.commands.setHandler(
        [this](const FakeCommands::Call& call) -> std::optional<FakeCommands::ShellAnswer> {
          if (call.kind != FakeCommands::Kind::Program) return std::nullopt;
          const std::vector<std::string> args(call.argv.begin() + 1, call.argv.end());
          if (call.argv[0] == "unzip") return real_.runProgram("unzip", args);
          if (call.argv[0] != "curl") return std::nullopt;
          const auto output = std::find(args.begin(), args.end(), "--output");
          if (output == args.end() || output + 1 == args.end()) return std::string();
          const fs::path target = *(output + 1);
          struct stat st {};
          if (::lstat(target.parent_path().c_str(), &st) == 0) {
            downloadFolderModes_.push_back(st.st_mode & 07777);
            downloadFolderOwners_.push_back(st.st_uid);
          }
          const fs::path source = args.back().ends_with(".sig") ? signature() : archive_;
          if (fs::exists(source)) fs::copy_file(source, target);
          return std::string();
        });
  }

  // A file of the release; a bundle's name gets its executable inside.
  void add(std::string_view name, const std::string& text) { writeWhole(content_ / name, text); }
  void addBundle(std::string_view name, const std::string& text) {
    std::string executable(name);
    add(std::string(name) + "/Contents/MacOS/" + executable.substr(0, executable.size() - 4), text);
  }
  // Zips the named entries of the release folder (everything by default) and signs the archive.
  void pack(const std::vector<std::string>& names = {"."}) {
    std::string command = "cd " + tg::escapeForShell(content_.string()) + " && zip -qry " +
                          tg::escapeForShell(archive_.string());
    for (const auto& n : names) command += " " + tg::escapeForShell(n);
    (void)real_.runProgram("sh", {"-c", command});
    ASSERT_TRUE(fs::exists(archive_)) << command;
    sign();
  }
  void sign() {
    fs::remove(signature());
    (void)real_.runProgram(SIGN_RELEASE, {"sign", keyFile_.string(), archive_.string()});
    ASSERT_EQ(readWhole(signature()).size(), 128u);
  }
  // Renames an entry inside the archive (same length), as a hand-made archive could hold it.
  void renameEntry(const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = readWhole(archive_);
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
      bytes.replace(at, from.size(), to);
    }
    writeWhole(archive_, bytes);
  }
  fs::path signature() const { return archive_.string() + ".sig"; }

  // Every component, installed and backup, is as the installation left it.
  void expectNothingInstalled() {
    for (const tg::daemon::Component& c : kComponents) {
      const std::string original = std::string(c.name) + " 1.0\n";
      EXPECT_EQ(h.ts.sandbox.read(componentFile(c, c.installed)), original) << c.name;
      EXPECT_EQ(h.ts.sandbox.read(componentFile(c, c.backup)), original) << c.name;
    }
    EXPECT_EQ(h.ts.commands.countContaining("launchctl"), 0);
    EXPECT_EQ(h.ts.commands.countContaining("killall"), 0);
    EXPECT_TRUE(h.ts.console.printed("update rejected"));
    EXPECT_TRUE(downloadFolders(h.ts.sandbox).empty()) << "the download is deleted";
  }
  std::vector<FakeCommands::Call> curlCalls() const {
    std::vector<FakeCommands::Call> out;
    for (const auto& c : h.ts.commands.calls()) {
      if (c.kind == FakeCommands::Kind::Program && c.argv[0] == "curl") out.push_back(c);
    }
    return out;
  }

  Harness h;
  tg::StdoutConsole realConsole_;
  tg::ProcessCommands real_{realConsole_};
  fs::path release_ = h.ts.sandbox.root() / "release";
  fs::path content_ = release_ / "content";
  fs::path keyFile_ = release_ / "release.key";
  fs::path archive_ = release_ / "TGMacUpdate-1.1.zip";
  std::vector<mode_t> downloadFolderModes_;
  std::vector<uid_t> downloadFolderOwners_;
};

TEST_F(SelfUpdate, ArchiveWithOnlyBlockListPReplacesOnlyItAndItsBackup) {
  ASSERT_EQ(h.ts.settings.updateKey.size(), 64u);
  add("pdomains.txt", "new.example\n");
  pack();
  selfUpdate(h.w);

  EXPECT_EQ(h.ts.sandbox.read("/etc/pdomains.txt"), "new.example\n");
  EXPECT_EQ(h.ts.sandbox.read("/etc/TGBackup/pdomains.txt"), "new.example\n");
  EXPECT_EQ(h.ts.sandbox.read("/etc/gdomains.txt"), "gdomains.txt 1.0\n");
  EXPECT_EQ(h.ts.sandbox.read("/etc/Wardend"), "Wardend 1.0\n");
  EXPECT_TRUE(h.ts.console.printed("there is an update"));
  EXPECT_FALSE(h.ts.console.printed("update rejected"));
  EXPECT_EQ(h.ts.commands.countContaining("launchctl"), 0);
  EXPECT_EQ(h.ts.commands.countContaining("killall"), 0);
  EXPECT_TRUE(downloadFolders(h.ts.sandbox).empty());
  EXPECT_TRUE(
      tg::isOwnersOnly(h.ts.sandbox.path("/etc/pdomains.txt"), ::geteuid(), tg::OwnedItem::File));

  // The archive, then its signature: curl reads no configuration, speaks HTTPS only, waits at
  // most 10 s for a connection and 20 s in all, and writes into the daemon's private folder.
  const auto calls = curlCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_GE(call.argv.size(), 3u);
    EXPECT_EQ(call.argv[1], "-q") << "first, so that no curlrc is read";
    const std::string text = call.text;
    EXPECT_NE(text.find(" --proto =https "), std::string::npos) << text;
    EXPECT_NE(text.find(" --connect-timeout 10 "), std::string::npos) << text;
    EXPECT_NE(text.find(" --max-time 20 "), std::string::npos) << text;
    EXPECT_NE(text.find(" --fail "), std::string::npos) << text;
    EXPECT_EQ(text.find("--cacert"), std::string::npos) << "no extra CA file is set";
  }
  EXPECT_EQ(calls[0].argv.back(), kArchiveURL);
  EXPECT_EQ(calls[1].argv.back(), std::string(kArchiveURL) + ".sig");
  EXPECT_EQ(downloadFolderModes_, (std::vector<mode_t>{0700, 0700}));
  EXPECT_EQ(downloadFolderOwners_, (std::vector<uid_t>{::geteuid(), ::geteuid()}));
}

TEST_F(SelfUpdate, DownloadTrustsTheSameExtraCAFileAsEveryRequest) {
  h.ts.settings.caFile = "/opt/ca/private ca.pem";
  selfUpdate(h.w);
  for (const auto& call : curlCalls()) {
    const auto at = std::find(call.argv.begin(), call.argv.end(), "--cacert");
    ASSERT_NE(at, call.argv.end());
    EXPECT_EQ(*(at + 1), "/opt/ca/private ca.pem");
  }
}

TEST_F(SelfUpdate, JobDefinitionIsLoadedASecondAfterItIsInstalled) {
  add("com.quorvel.tallyguard.plist", "<plist>new</plist>\n");
  pack();
  h.ts.clock.onSleep([&](double) {
    EXPECT_EQ(h.ts.sandbox.read("/Library/LaunchDaemons/com.quorvel.tallyguard.plist"),
              "<plist>new</plist>\n");
    EXPECT_EQ(h.ts.commands.countContaining("launchctl"), 0);
  });
  selfUpdate(h.w);
  EXPECT_EQ(h.ts.clock.sleeps(), std::vector<double>{1});
  EXPECT_EQ(h.ts.commands.count("launchctl load " +
                                h.ts.sandbox.layout().shellPath(
                                    "/Library/LaunchDaemons/com.quorvel.tallyguard.plist")),
            1);
  EXPECT_EQ(h.ts.sandbox.read("/etc/TGBackup/com.quorvel.tallyguard.plist"),
            "<plist>new</plist>\n");
}

TEST_F(SelfUpdate, NewDaemonAndBundlesReplaceTheOldOnesWholeThenTheDaemonEnds) {
  h.ts.sandbox.write("/Library/Application Support/Tallyguard/Pleabox.app/Contents/old", "x");
  add("Wardend", "Wardend 1.1\n");
  addBundle("Pleabox.app", "Pleabox 1.1\n");
  addBundle("Tallyguard.app", "Tallyguard 1.1\n");
  pack();
  selfUpdate(h.w);
  EXPECT_FALSE(h.ts.console.printed("update rejected"));
  EXPECT_EQ(h.ts.sandbox.read("/etc/Wardend"), "Wardend 1.1\n");
  EXPECT_EQ(h.ts.sandbox.read("/etc/TGBackup/Wardend"), "Wardend 1.1\n");
  EXPECT_EQ(h.ts.sandbox.read(
                "/Library/Application Support/Tallyguard/Pleabox.app/Contents/MacOS/Pleabox"),
            "Pleabox 1.1\n");
  EXPECT_FALSE(
      h.ts.sandbox.exists("/Library/Application Support/Tallyguard/Pleabox.app/Contents/old"));
  EXPECT_EQ(h.ts.sandbox.read("/etc/TGBackup/Tallyguard.app/Contents/MacOS/Tallyguard"),
            "Tallyguard 1.1\n");
  EXPECT_EQ(h.ts.sandbox.read("/Applications/Tallyguard.app/Contents/MacOS/Tallyguard"),
            "Tallyguard 1.1\n");
  EXPECT_EQ(h.ts.commands.ran().back(), "sudo killall -9 Wardend");
  // No scratch names are left beside the replaced copies.
  for (std::string_view folder :
       {"/etc", "/etc/TGBackup", "/Applications", "/Library/Application Support/Tallyguard"}) {
    for (const auto& entry : fs::directory_iterator(h.ts.sandbox.path(folder))) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
  }
}

struct Rejection {
  const char* what;
  const char* reason;  // the line printed before "update rejected"
  std::function<void(SelfUpdate&)> prepare;
};

class SelfUpdateRejects : public SelfUpdate {
 public:
  void TestBody() override {}
};

TEST(SelfUpdateRejection, NothingOfARejectedArchiveIsInstalled) {
  const std::vector<Rejection> cases = {
      {"a tampered archive", "the archive's signature does not match",
       [](SelfUpdate& u) {
         u.add("pdomains.txt", "new.example\n");
         u.pack();
         std::string bytes = readWhole(u.archive_);
         bytes[bytes.size() / 2] ^= 0x01;
         writeWhole(u.archive_, bytes);
       }},
      {"a wrong key", "the archive's signature does not match",
       [](SelfUpdate& u) {
         u.add("pdomains.txt", "new.example\n");
         u.pack();
         const fs::path other = u.release_ / "other.key";
         u.h.ts.settings.updateKey =
             tg::trimmed(u.real_.runProgram(SIGN_RELEASE, {"keygen", other.string()}).value_or(""));
         ASSERT_EQ(u.h.ts.settings.updateKey.size(), 64u);
       }},
      {"no key set", "no release key is set",
       [](SelfUpdate& u) {
         u.add("pdomains.txt", "new.example\n");
         u.pack();
         u.h.ts.settings.updateKey.clear();
       }},
      {"a missing signature", "the archive's signature could not be downloaded",
       [](SelfUpdate& u) {
         u.add("pdomains.txt", "new.example\n");
         u.pack();
         fs::remove(u.signature());
       }},
      {"no archive at all", "the archive could not be downloaded", [](SelfUpdate&) {}},
      {"an entry outside its folder", "the archive holds an entry outside its folder: ../Wardkeep",
       [](SelfUpdate& u) {
         u.add("xx/Wardkeep", "#!/bin/sh\n");
         u.pack({"xx/Wardkeep"});
         u.renameEntry("xx/Wardkeep", "../Wardkeep");
         u.sign();
       }},
      {"an absolute entry", "the archive holds an entry outside its folder: /x/Wardkeep",
       [](SelfUpdate& u) {
         u.add("xx/Wardkeep", "#!/bin/sh\n");
         u.pack({"xx/Wardkeep"});
         u.renameEntry("xx/Wardkeep", "/x/Wardkeep");
         u.sign();
       }},
      {"a symbolic link", "the archive holds a link: Wardkeep",
       [](SelfUpdate& u) {
         u.add("pdomains.txt", "new.example\n");
         fs::create_symlink("/etc/passwd", u.content_ / "Wardkeep");
         u.pack();
       }},
      {"an unknown top-level entry", "the archive holds an unknown entry: run-me.sh",
       [](SelfUpdate& u) {
         u.add("pdomains.txt", "new.example\n");
         u.add("run-me.sh", "#!/bin/sh\n");
         u.pack();
       }},
      {"a block list as a folder", "the archive holds gdomains.txt as a folder",
       [](SelfUpdate& u) {
         u.add("pdomains.txt", "new.example\n");
         u.add("gdomains.txt/inside", "x\n");
         u.pack();
       }},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.what);
    SelfUpdateRejects u;
    c.prepare(u);
    selfUpdate(u.h.w);
    u.expectNothingInstalled();
    EXPECT_FALSE(u.h.ts.sandbox.exists("/private/tmp/Wardkeep"));
    const auto lines = u.h.ts.console.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "update rejected");
    EXPECT_EQ(lines[lines.size() - 2], c.reason);
  }
}

TEST(ArchiveListing, BothListingsAreReadInStep) {
  const std::string names = "Wardend\nPleabox.app/\nPleabox.app/Contents/x y\n";
  const std::string listing =
      "Archive:  /tmp/a.zip\n"
      "Zip file size: 845 bytes, number of entries: 3\n"
      "-rwxr-xr-x  3.0 unx      120 bx defN 26-Dec-15 05:15 Wardend\n"
      "drwxr-xr-x  3.0 unx        0 bx stor 26-Dec-15 05:15 Pleabox.app/\n"
      "-rw-r--r--  3.0 unx        7 tx stor 26-Dec-15 05:15 Pleabox.app/Contents/x y\n"
      "3 files, 127 bytes uncompressed, 100 bytes compressed:  21.3%\n";
  const auto entries = parseArchiveListing(names, listing);
  ASSERT_TRUE(entries);
  const std::vector<ArchiveEntry> expected = {
      {"Wardend", '-', 120}, {"Pleabox.app/", 'd', 0}, {"Pleabox.app/Contents/x y", '-', 7}};
  EXPECT_EQ(*entries, expected);
  const tg::Status listed = checkListing(*entries);
  EXPECT_TRUE(listed.ok()) << listed.error();

  // A name that does not end its long line, or a line missing, breaks the step.
  EXPECT_FALSE(parseArchiveListing("Wardkeep\n" + names, listing));
  EXPECT_FALSE(parseArchiveListing(names + "extra\n", listing));
}

TEST(ArchiveListing, FaultsOfTheEntries) {
  struct Case {
    std::vector<ArchiveEntry> entries;
    bool fault;
  };
  const std::vector<Case> cases = {
      {{{"pdomains.txt", '-', 3}}, false},
      {{{"Tallyguard.app/Contents/MacOS/Tallyguard", '-', 3}}, false},
      {{}, true},
      {{{"../pdomains.txt", '-', 3}}, true},
      {{{"Tallyguard.app/../../x", '-', 3}}, true},
      {{{"/etc/pdomains.txt", '-', 3}}, true},
      {{{"Tallyguard.app/./x", '-', 3}}, true},
      {{{"Tallyguard.app//x", '-', 3}}, true},
      {{{"Tallyguard.app\\..\\x", '-', 3}}, true},
      {{{"Wardkeep", 'l', 11}}, true},
      {{{"Pleabox.app/Contents/lib", 'l', 11}}, true},
      {{{"Wardend", '?', 0}}, true},
      {{{"Wardend/x", '-', 1}}, true},
      {{{"Wardend/", 'd', 0}}, true},
      {{{"Pleabox.app", '-', 1}}, true},
      {{{"__MACOSX/._Wardend", '-', 1}}, true},
      {{{"pdomains.txt", '-', 3}, {"pdomains.txt", '-', 4}}, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.entries.empty() ? "(empty)" : c.entries.front().name;
    EXPECT_EQ(!checkListing(c.entries).ok(), c.fault) << name;
  }
}

TEST(UnpackedArchive, LinksAndWhatTheListingDoesNotShowAreFaults) {
  tg::testing::SandboxRoot sandbox;
  const fs::path folder = sandbox.path("/private/tmp/unpacked");
  auto fresh = [&] {
    fs::remove_all(folder);
    writeWhole(folder / "Wardend", "12345");
    writeWhole(folder / "Pleabox.app/Contents/p", "1");
    ::chmod((folder / "Wardend").c_str(), 0777);
  };
  const std::vector<ArchiveEntry> listed = {{"Wardend", '-', 5},
                                            {"Pleabox.app/Contents/p", '-', 1}};
  fresh();
  const tg::Status unpacked = checkUnpacked(folder, listed);
  EXPECT_TRUE(unpacked.ok()) << unpacked.error();
  struct stat st {};
  ASSERT_EQ(::stat((folder / "Wardend").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "group and others may not write what is installed";

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a hard link", [&] { fs::create_hard_link(folder / "Wardend", folder / "Pleabox.app/h"); }},
      {"a symbolic link", [&] { fs::create_symlink("/etc", folder / "Pleabox.app/Contents/l"); }},
      {"a file not listed", [&] { writeWhole(folder / "Wardkeep", "x"); }},
      {"a file of another size", [&] { writeWhole(folder / "Wardend", "1234"); }},
      {"a listed file missing", [&] { fs::remove(folder / "Pleabox.app/Contents/p"); }},
  };
  for (const Case& c : cases) {
    fresh();
    c.change();
    EXPECT_FALSE(checkUnpacked(folder, listed).ok()) << c.what;
  }
}

TEST_F(SelfUpdate, StartupUpdatesOnAnyOtherVersionAndCleansUpLeftovers) {
  anHourAfterBoot(h);
  h.ts.commands.answer(kAudioCommand, kAudioOff);
  // An earlier update that replaced the daemon left its folder behind.
  h.ts.sandbox.write("/private/tmp/TGMacUpdate.a1b2c3/TGMacUpdate/Wardend", "old");
  h.ts.sandbox.write("/private/tmp/TGMacUpdate.zzzzzz", "a file is not ours");
  h.ts.sandbox.makeFolder("/private/tmp/TGMacUpdate");
  add("pdomains.txt", "new.example\n");
  pack();
  // Starts without a kept policy, whose start-up asks the service at once.
  const auto unkept = [&] {
    std::filesystem::remove_all(h.ts.sandbox.path(tg::paths::kKeptPolicyFolder));
  };
  for (double version : {1.1, 0.9}) {
    h.ts.console.clear();
    unkept();
    json data = policyData();
    data["latest_version"] = version;
    h.answerPolicy(policyAnswer(data));
    tg::daemon::runStartup(h.w);
    EXPECT_TRUE(h.ts.console.printed("there is an update")) << version;
    EXPECT_FALSE(h.ts.console.printed("upTpDate"));
    EXPECT_EQ(h.ts.console.lines().back(), "here we go againg") << "start-up goes on";
  }
  EXPECT_EQ(h.ts.sandbox.read("/etc/pdomains.txt"), "new.example\n");
  EXPECT_EQ(downloadFolders(h.ts.sandbox),
            (std::vector<std::string>{"TGMacUpdate", "TGMacUpdate.zzzzzz"}))
      << "only the daemon's own folders are removed";

  h.ts.commands.clear();
  unkept();
  h.answerPolicy(policyAnswer(policyData()));
  tg::daemon::runStartup(h.w);
  EXPECT_TRUE(h.ts.console.printed("upTpDate"));
  EXPECT_TRUE(curlCalls().empty());

  // A start on the kept policy updates once the service has answered its start-up request from
  // the loop.
  h.ts.console.clear();
  json newer = policyData();
  newer["latest_version"] = 1.1;
  h.answerPolicy(policyAnswer(newer));
  tg::daemon::runStartup(h.w);
  EXPECT_FALSE(h.ts.console.printed("there is an update")) << "not before the first pass";
  h.ts.desktop.setIdleSeconds(1);
  for (int pass = 0; pass < 2; ++pass) tg::daemon::runPass(h.w);
  EXPECT_TRUE(h.ts.console.printed("there is an update"));
}

TEST_F(SelfUpdate, LeftoversOfAnotherUserAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  h.ts.sandbox.makeFolder("/private/tmp/TGMacUpdate.d4e5f6");
  h.ts.sandbox.makeFolder("/private/tmp/TGMacUpdate.a1b2c3");
  ASSERT_EQ(::chown(h.ts.sandbox.path("/private/tmp/TGMacUpdate.d4e5f6").c_str(), 65534, 65534), 0);
  tg::daemon::removeUpdateLeftovers(h.w);
  EXPECT_EQ(downloadFolders(h.ts.sandbox), std::vector<std::string>{"TGMacUpdate.d4e5f6"});
}

// The real curl and unzip against an HTTPS server with a throwaway certificate.
class SelfUpdateOverHttps : public SelfUpdate {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cert_.ok()) << "the openssl tool could not make a certificate";
    h.ts.commands.setHandler(
        [this](const FakeCommands::Call& call) -> std::optional<FakeCommands::ShellAnswer> {
          if (call.kind != FakeCommands::Kind::Program) return std::nullopt;
          return real_.runProgram(call.argv[0], {call.argv.begin() + 1, call.argv.end()});
        });
  }
  void serve(httplib::Server& server) {
    server.Get("/wp-content/uploads/TGMacUpdate-1.1.zip",
               [this](const httplib::Request&, httplib::Response& res) {
                 res.set_content(readWhole(archive_), "application/zip");
               });
    server.Get("/wp-content/uploads/TGMacUpdate-1.1.zip.sig",
               [this](const httplib::Request&, httplib::Response& res) {
                 res.set_content(readWhole(signature()), "text/plain");
               });
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop(httplib::Server& server) {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  tg::testing::ThrowawayCertificate cert_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(SelfUpdateOverHttps, DownloadsChecksAndInstalls) {
  httplib::SSLServer server(cert_.certFile().c_str(), cert_.keyFile().c_str());
  ASSERT_TRUE(server.is_valid());
  add("pdomains.txt", "over.https.example\n");
  pack();
  serve(server);
  h.ts.settings.serviceBaseURL = "https://127.0.0.1:" + std::to_string(port_);
  h.ts.settings.caFile = cert_.certFile();
  selfUpdate(h.w);
  stop(server);
  EXPECT_FALSE(h.ts.console.printed("update rejected"));
  EXPECT_EQ(h.ts.sandbox.read("/etc/pdomains.txt"), "over.https.example\n");
  EXPECT_TRUE(downloadFolders(h.ts.sandbox).empty());
}

TEST_F(SelfUpdateOverHttps, PlainHttpIsRefused) {
  httplib::Server server;
  add("pdomains.txt", "over.http.example\n");
  pack();
  serve(server);
  h.ts.settings.serviceBaseURL = "http://127.0.0.1:" + std::to_string(port_);
  selfUpdate(h.w);
  stop(server);
  expectNothingInstalled();
}

}  // namespace
}  // namespace tg::daemon::testing
