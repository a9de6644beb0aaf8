// Firefox's machine-wide policy: written into an administrator's file by the installer, kept by
// self-repair, taken out again by removal, and never written through a link.
#include "daemon/firefox_policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/self_repair.h"
#include "daemon_test_support.h"
#include "installation_support.h"

namespace tg::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A plist value as the tests compare it.
using Value = std::variant<bool, std::string>;
using Keys = std::map<std::string, Value>;

// What Tallyguard adds: policies switched on, secure DNS off and locked against being switched on
// again. Firefox's nested policies are written flat with a double underscore, so the helpers below
// need no nested dictionaries.
const Keys kOurs = {{"EnterprisePoliciesEnabled", true},
                    {"DNSOverHTTPS__Enabled", false},
                    {"DNSOverHTTPS__Locked", true}};

// On a key found in both, the value from more wins. with(with(admin, kOurs),
// {{"DNSOverHTTPS__Locked", false}}) changes the lock and keeps the rest. The first argument is a
// copy, so the shared constants stay unchanged.
Keys with(Keys keys, const Keys& more) {
  for (const auto& [k, v] : more) keys.insert_or_assign(k, v);
  return keys;
}

// The dictionary owns each node put into it, so the one plist_free releases them all. The
// serialised text is a separate buffer that must be freed as well.
std::string plistText(const Keys& keys, bool binary = false) {
  plist_t dict = plist_new_dict();
  for (const auto& [k, v] : keys) {
    if (const bool* b = std::get_if<bool>(&v)) {
      plist_dict_set_item(dict, k.c_str(), plist_new_bool(*b ? 1 : 0));
    } else {
      plist_dict_set_item(dict, k.c_str(), plist_new_string(std::get<std::string>(v).c_str()));
    }
  }
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &data, &length);
  } else {
    plist_to_xml(dict, &data, &length);
  }
  // Built with the length, because the binary form can hold zero bytes at which a plain C string
  // would stop.
  std::string text(data, length);
  std::free(data);
  plist_free(dict);
  return text;
}

// The keys of the file, absent when it is no property list dictionary.
std::optional<Keys> keysOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  plist_t root = nullptr;
  // The two forms need different parsers. Content neither can read leaves root null, which becomes
  // an absent result below.
  if (plist_is_binary(text.data(), text.size())) {
    plist_from_bin(text.data(), text.size(), &root);
  } else {
    plist_from_xml(text.data(), text.size(), &root);
  }
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root) plist_free(root);
    return std::nullopt;
  }
  Keys keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root, it, &key, &node);
    // The iterator reports its end by a null key; there is no other end test.
    if (key == nullptr) break;
    // Only booleans and strings are kept. A value of another type is dropped, so a comparison with
    // the result would not notice it.
    if (plist_get_node_type(node) == PLIST_BOOLEAN) {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      keys[key] = b != 0;
    } else if (plist_get_node_type(node) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      keys[key] = std::string(s);
      std::free(s);
    }
    std::free(key);
  }
  // The iterator is a plain allocation of its own, not part of the tree, so plist_free(root) does
  // not release it.
  std::free(it);
  plist_free(root);
  return keys;
}

class FirefoxPolicy : public ::testing::Test {
 protected:
  // The policy's folder has to exist before a test puts a file or a link there.
  FirefoxPolicy() { fs::create_directories(ts.sandbox.path(paths::kPreferencesFolder)); }
  fs::path file() const { return ts.sandbox.path(paths::kFirefoxPolicy); }
  // The default mode is the one the policy is expected to have, so a test that gives none changes
  // the content only.
  void put(const std::string& text, unsigned mode = 0644) {
    ts.sandbox.write(paths::kFirefoxPolicy, text, mode);
  }
  tg::testing::TestSystem ts;
};

TEST_F(FirefoxPolicy, TheInstallerMergesItsKeysAndKeepsTheAdministrators) {
  // std::string is spelled out because a bare literal could turn into the variant's bool.
  const Keys admin = {{"DisableAppUpdate", true}, {"Homepage__URL", std::string("https://a.b/")}};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // absent: no file
    Keys after;
    std::optional<std::string> aside;  // what is kept aside, when anything
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, kOurs, std::nullopt},
      {"the administrator's file", plistText(admin), with(admin, kOurs), std::nullopt},
      {"in binary form", plistText(admin, true), with(admin, kOurs), std::nullopt},
      {"secure DNS switched on by hand",
       plistText({{"DNSOverHTTPS__Enabled", true}, {"EnterprisePoliciesEnabled", false}}), kOurs,
       std::nullopt},
      {"not a property list", "not a plist {", kOurs, "not a plist {"},
      {"an array, no dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
       kOurs, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one sandbox. A policy or an aside file left by an earlier row would be merged
    // or found in the next one.
    fs::remove(file());
    fs::remove(firefoxPolicyAside(file()));
    if (c.before) put(*c.before);
    // A console for each row, so that lines().front() below is this row's first line.
    tg::testing::FakeConsole console;
    ASSERT_TRUE(writeFirefoxPolicy(console, file()));
    EXPECT_EQ(keysOf(file()), c.after);
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The policy must belong to the user given. In the sandbox that is whoever runs the tests,
    // hence geteuid() and not root.
    EXPECT_TRUE(firefoxPolicyIntact(file(), ::geteuid()));
    if (c.aside) {
      // The unreadable content is kept unchanged under the policy's name with ".unreadable" added,
      // so an administrator loses nothing.
      EXPECT_EQ(ts.sandbox.read(std::string(paths::kFirefoxPolicy) + ".unreadable"), c.aside);
      EXPECT_THAT(console.lines().front(), HasSubstr("aside"));
    } else {
      EXPECT_FALSE(fs::exists(firefoxPolicyAside(file())));
    }
  }
}

TEST_F(FirefoxPolicy, ALinkPlantedAtItsNameIsReplacedNeverFollowed) {
  const fs::path elsewhere = ts.sandbox.root() / "elsewhere.plist";
  const std::string theirs = plistText({{"Other", true}});
  { std::ofstream(elsewhere) << theirs; }
  fs::create_symlink(elsewhere, file());
  tg::testing::FakeConsole console;
  ASSERT_TRUE(writeFirefoxPolicy(console, file()));
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(keysOf(file()), kOurs);
  std::ifstream in(elsewhere);
  // The file behind the link must be the same byte for byte: the merge neither wrote to it nor
  // took its "Other" key into the policy.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), theirs);
  // A link to a file that holds the keys is not the policy either.
  fs::remove(file());
  { std::ofstream(elsewhere) << plistText(kOurs); }
  fs::create_symlink(elsewhere, file());
  EXPECT_FALSE(firefoxPolicyIntact(file(), ::geteuid()));
}

TEST_F(FirefoxPolicy, AFileInOrderIsLeftAsItIs) {
  tg::testing::FakeConsole console;
  ASSERT_TRUE(writeFirefoxPolicy(console, file()));
  struct stat before {};
  ::lstat(file().c_str(), &before);
  tg::testing::FakeConsole again;
  ASSERT_TRUE(writeFirefoxPolicy(again, file()));
  struct stat after {};
  ::lstat(file().c_str(), &after);
  // A new file put in place of the old would have another inode. A write in place would keep it,
  // so the silent console is checked as well.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(again.lines().empty());
}

TEST(FirefoxPolicyRepair, SelfRepairWritesItAgainWhenMissingChangedOrOpenToOthers) {
  const Keys admin = {{"DisableAppUpdate", true}};
  struct Case {
    const char* name;
    std::function<void(const tg::testing::SandboxRoot&)> damage;
    Keys after;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const auto& sb) { fs::remove(sb.path(paths::kFirefoxPolicy)); }, kOurs},
      {"secure DNS unlocked",
       [&](const auto& sb) {
         // The one row with an administrator's key: repair has to lock secure DNS again and still
         // keep DisableAppUpdate.
         sb.write(paths::kFirefoxPolicy,
                  plistText(with(with(admin, kOurs), {{"DNSOverHTTPS__Locked", false}})));
       },
       with(admin, kOurs)},
      {"writable by others",
       [](const auto& sb) { ::chmod(sb.path(paths::kFirefoxPolicy).c_str(), 0666); }, kOurs},
      {"emptied", [](const auto& sb) { sb.write(paths::kFirefoxPolicy, ""); }, kOurs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    installComponents(h.ts.sandbox);
    // A pass over the fresh installation prints nothing, so whatever the second pass prints is due
    // to the damage.
    selfRepair(h.w);
    EXPECT_TRUE(h.ts.console.lines().empty());
    c.damage(h.ts.sandbox);
    selfRepair(h.w);
    const fs::path policy = h.ts.sandbox.path(paths::kFirefoxPolicy);
    EXPECT_EQ(keysOf(policy), c.after);
    EXPECT_TRUE(firefoxPolicyIntact(policy, ::geteuid()));
    EXPECT_THAT(h.ts.console.lines(), ::testing::Contains(HasSubstr("Wrote Firefox's policy")));
    // In order again: the next pass writes nothing.
    const auto printed = h.ts.console.lines().size();
    // Catches a repair that never satisfies its own check and would write the policy again on each
    // pass.
    selfRepair(h.w);
    EXPECT_EQ(h.ts.console.lines().size(), printed);
  }
}

TEST_F(FirefoxPolicy, RemovalTakesOutOnlyTallyguardsKeys) {
  const Keys admin = {{"DisableAppUpdate", true}};
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<Keys> after;  // absent: the file is gone
  };
  // EnterprisePoliciesEnabled is also one of kOurs, yet stays while an administrator's keys
  // remain, since Firefox needs it to apply them. With nothing else left the file itself goes.
  const std::vector<Case> cases = {
      {"ours alone", plistText(kOurs), std::nullopt},
      {"with the administrator's keys", plistText(with(admin, kOurs)),
       with(admin, {{"EnterprisePoliciesEnabled", true}})},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.before) put(*c.before);
    // Having nothing to remove counts as success too, as the "no file" row shows.
    ASSERT_TRUE(removeFirefoxPolicy(file()));
    if (c.after) {
      EXPECT_EQ(keysOf(file()), c.after);
    } else {
      // symlink_status looks at the name itself, so even a link pointing nowhere would count as
      // still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    }
  }
  // What cannot be read as a property list, and a link, stay as they are.
  put("not a plist");
  ASSERT_TRUE(removeFirefoxPolicy(file()));
  EXPECT_EQ(ts.sandbox.read(paths::kFirefoxPolicy), "not a plist");
  fs::remove(file());
  const fs::path elsewhere = ts.sandbox.root() / "elsewhere.plist";
  { std::ofstream(elsewhere) << plistText(kOurs); }
  fs::create_symlink(elsewhere, file());
  ASSERT_TRUE(removeFirefoxPolicy(file()));
  EXPECT_TRUE(fs::is_symlink(file()));
  // Removal through the link would have emptied or deleted this file, although it holds exactly
  // the keys being removed.
  EXPECT_EQ(keysOf(elsewhere), kOurs);
}

TEST_F(FirefoxPolicy, RemovingTheInstallationTakesOutItsKeys) {
  Harness h;
  installComponents(h.ts.sandbox);
  // The harness has a sandbox of its own, so the path comes from h.ts and not from the fixture's
  // file().
  const fs::path policy = h.ts.sandbox.path(paths::kFirefoxPolicy);
  h.ts.sandbox.write(paths::kFirefoxPolicy, plistText(with({{"DisableAppUpdate", true}}, kOurs)));
  // A removal that succeeds also ends in DaemonExit, so the exception is the expected way out and
  // the file is checked after it.
  EXPECT_THROW(removeInstallation(h.w), DaemonExit);
  EXPECT_EQ(keysOf(policy),
            (Keys{{"DisableAppUpdate", true}, {"EnterprisePoliciesEnabled", true}}));
}

}  // namespace
}  // namespace tg::daemon::testing
