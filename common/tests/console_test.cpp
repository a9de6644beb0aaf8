#include "common/platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/sandbox_root.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class LogFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = sandbox_.path("/Library/Logs/Tallyguard/Tallyguard.log");
    fs::create_directories(log_.parent_path());
    fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // What newsyslog does: the log renamed to its first archive and a new empty log made.
  void rotate() {
    fs::rename(log_, fs::path(log_.string() + ".0"));
    std::ofstream(log_).flush();
  }

  tg::testing::SandboxRoot sandbox_;
  fs::path log_;
  int fd_ = -1;
};

TEST_F(LogFollowerTest, LinesAfterARotationGoToTheNewLog) {
  tg::LogFollower follower(log_, {fd_});
  follower.follow();
  put(fd_, "before\n");
  rotate();
  follower.follow();
  put(fd_, "after\n");
  follower.follow();
  put(fd_, "again\n");
  EXPECT_EQ(contents(log_.string() + ".0"), "before\n");
  EXPECT_EQ(contents(log_), "after\nagain\n");
}

TEST_F(LogFollowerTest, LeavesDescriptorsOnOtherFilesAndMissingOrLinkedNamesAlone) {
  const fs::path other = sandbox_.path("/other.txt");
  const int otherFd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(otherFd, 0);
  tg::LogFollower follower(log_, {otherFd});
  rotate();
  follower.follow();
  put(otherFd, "other\n");
  EXPECT_EQ(contents(other), "other\n");
  EXPECT_EQ(contents(log_), "");
  ::close(otherFd);
}

TEST_F(LogFollowerTest, AMissingNameOrALinkThereChangesNothing) {
  const fs::path other = sandbox_.path("/other.txt");
  std::ofstream(other) << "other\n";
  const fs::path kept = sandbox_.path("/kept.log");
  fs::create_hard_link(log_, kept);
  tg::LogFollower follower(log_, {fd_});
  // Between the rename and the new file, and with a link planted at the name, the descriptor
  // keeps writing where it did.
  fs::remove(log_);
  follower.follow();
  put(fd_, "kept\n");
  fs::create_symlink(other, log_);
  follower.follow();
  put(fd_, "still\n");
  EXPECT_EQ(contents(other), "other\n");
  EXPECT_EQ(contents(kept), "kept\nstill\n");
}

}  // namespace
