// replaceFile: the name holds the old file or the new one whole, whatever is planted at the name,
// whichever step fails and wherever the writer is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/unique_fd.h"

namespace tg {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tg-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder = name;
    file = folder / "hosts";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static std::string read(const fs::path& path) {
    const Result<std::string> text = readWhole(path);
    return text ? *text : "<" + text.error() + ">";
  }
  static void write(const fs::path& path, const std::string& text) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(writeAll(fd.get(), text), 0);
  }
  // The folder's entries other than the file: what a write left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path() != file) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder;
  fs::path file;
};

TEST_F(ReplaceFile, PutsTheNewFileInPlaceWithTheModeAsked) {
  ReplaceOptions options;
  options.mode = 0600;
  options.flush = true;
  options.flushFolder = true;
  const auto created = replaceFile(file, "first", options);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(read(file), "first");

  // An existing file is replaced, not written into: a second name of the old one keeps it.
  const fs::path other = folder / "second-name";
  fs::create_hard_link(file, other);
  options.mode = 0644;
  const auto replaced = replaceFile(file, std::string(3 << 20, 'x'), options);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read(file), std::string(3 << 20, 'x'));
  EXPECT_EQ(read(other), "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "exactly the mode asked, whatever the umask";
  EXPECT_EQ(st.st_ino, replaced->st_ino) << "the status answered is the new file's";
  EXPECT_EQ(st.st_nlink, 1u);
  fs::remove(other);
  EXPECT_TRUE(leftovers().empty());

  // Without a mode the umask applies, as to any new file.
  const mode_t old = ::umask(027);
  const auto masked = replaceFile(file, "masked");
  ::umask(old);
  ASSERT_TRUE(masked) << masked.error();
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ReplaceFile, ALinkPlantedAtTheNameIsReplacedNeverFollowed) {
  const fs::path victim = folder / "victim";
  write(victim, "keep");
  fs::create_symlink(victim, file);
  ASSERT_TRUE(replaceFile(file, "new"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(read(victim), "keep");

  // A hard link to someone else's file at the name: that file keeps its contents.
  fs::remove(file);
  fs::create_hard_link(victim, file);
  ASSERT_TRUE(replaceFile(file, "newer"));
  EXPECT_EQ(read(file), "newer");
  EXPECT_EQ(read(victim), "keep");
}

// A failure at any step (a full disk) leaves the old file as it was and no temporary file.
TEST_F(ReplaceFile, AFailedStepLeavesTheOldFileAndNothingElse) {
  struct Case {
    DiskStep step;
    int writes;  // the step fails at this occurrence
  };
  for (const Case c :
       {Case{DiskStep::CreateTemporary, 1}, Case{DiskStep::Write, 1}, Case{DiskStep::Write, 2},
        Case{DiskStep::Flush, 1}, Case{DiskStep::Rename, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.step) * 10 + c.writes);
    write(file, "old");
    ReplaceOptions options;
    options.flush = true;
    int seen = 0;
    options.hook = [&](DiskStep s) { return s == c.step && ++seen == c.writes ? ENOSPC : 0; };
    const auto written = replaceFile(file, std::string(3 << 20, 'n'), options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Cannot write " + file.string() + ": No space left on device");
    EXPECT_EQ(read(file), "old");
    EXPECT_TRUE(leftovers().empty());
  }

  const fs::path nowhere = folder / "missing" / "file";
  const auto absent = replaceFile(nowhere, "x");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Cannot write " + nowhere.string() + ": No such file or directory");
  ReplaceOptions named;
  named.what = "Cannot copy a to b";
  EXPECT_EQ(replaceFile(nowhere, "x", named).error(),
            "Cannot copy a to b: No such file or directory");
}

// The writer killed before any step that changes the disk: the name holds the old file or the
// new one, whole.
TEST_F(ReplaceFile, AKilledWriterLeavesTheOldFileOrTheNewOneWhole) {
  const std::string fresh(2 << 20, 'n');
  for (const DiskStep at :
       {DiskStep::CreateTemporary, DiskStep::Write, DiskStep::Flush, DiskStep::Rename}) {
    SCOPED_TRACE(static_cast<int>(at));
    write(file, "old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ReplaceOptions options;
      options.flush = true;
      options.hook = [at](DiskStep s) {
        if (s == at) ::_exit(0);
        return 0;
      };
      (void)replaceFile(file, fresh, options);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read(file), "old");
  }
  // After the rename the new file is whole.
  ASSERT_TRUE(replaceFile(file, fresh));
  EXPECT_EQ(read(file), fresh);
}

TEST_F(ReplaceFile, AFolderAtTheNameIsReplacedOnlyWhenAsked) {
  fs::create_directories(file / "inside");
  const auto refused = replaceFile(file, "file");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_TRUE(leftovers().empty());

  ReplaceOptions options;
  options.overFolder = true;
  ASSERT_TRUE(replaceFile(file, "file", options));
  EXPECT_EQ(read(file), "file");
  EXPECT_TRUE(leftovers().empty()) << "the folder exchanged out is deleted";
}

// A write that fails for want of space asks for room once and then goes whole; without room it
// fails as before and leaves the old file.
TEST_F(ReplaceFile, AFullDiskAsksForRoomOnceAndTriesAgain) {
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "room made" : "no room");
    write(file, "old");
    int asked = 0;
    int fullFor = 1;
    ReplaceOptions options;
    options.hook = [&](DiskStep step) {
      return step == DiskStep::Write && fullFor-- > 0 ? ENOSPC : 0;
    };
    options.makeRoom = [&] {
      ++asked;
      if (!room) fullFor = 1;
      return room;
    };
    const auto written = replaceFile(file, "new", options);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(static_cast<bool>(written), room);
    EXPECT_EQ(read(file), room ? "new" : "old");
    EXPECT_TRUE(leftovers().empty());
  }
  // Other failures ask for nothing.
  ReplaceOptions options;
  options.hook = [](DiskStep step) { return step == DiskStep::Rename ? EACCES : 0; };
  options.makeRoom = [] {
    ADD_FAILURE() << "room asked for a failure that is not for space";
    return true;
  };
  EXPECT_FALSE(replaceFile(file, "x", options));
}

// What another user plants in a shared folder is removed without anything being followed: a
// link inside a folder (or swapped in for one) is removed as the link, its target untouched.
TEST_F(ReplaceFile, RemoveItemFollowsNoLinkAnywhere) {
  const fs::path outside = folder / "outside";
  fs::create_directory(outside);
  write(outside / "precious", "keep");
  const fs::path planted = folder / "planted";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"a file", [&] { write(planted, "x"); }},
      {"a link to a folder", [&] { fs::create_directory_symlink(outside, planted); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); }},
      {"a folder with a link and a folder inside",
       [&] {
         fs::create_directories(planted / "a" / "b");
         write(planted / "a" / "b" / "f", "x");
         fs::create_directory_symlink(outside, planted / "a" / "link");
         fs::create_symlink(outside / "precious", planted / "file-link");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(removeItem(planted), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    EXPECT_EQ(read(outside / "precious"), "keep");
  }
}

}  // namespace
}  // namespace tg
