// The daemon's room on a full disk: the reserve it keeps beside its state, given up when a write
// of its own fails for want of space and taken back once space returns.
#include "daemon/disk_reserve.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file_io.h"
#include "common/layout.h"
#include "common/unique_fd.h"
#include "daemon/domain_blocker.h"
#include "daemon/kept_policy.h"
#include "daemon_test_support.h"

namespace tg::daemon::testing {
namespace {

namespace fs = std::filesystem;
using tg::daemon::DiskReserve;

constexpr std::uint64_t kSmallReserve = 256 * 1024;

std::uintmax_t sizeOf(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(file, error)) ? fs::file_size(file, error) : 0;
}

TEST(DiskReserve, IsGivenUpOnceAndTakenBackInARootOnlyFolder) {
  tg::testing::SandboxRoot sandbox;
  const fs::path folder = sandbox.path("/etc/TGState");
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  DiskReserve reserve(folder / "reserve", kSmallReserve);

  reserve.restore();
  EXPECT_EQ(sizeOf(folder / "reserve"), kSmallReserve);
  EXPECT_TRUE(reserve.release());
  EXPECT_FALSE(fs::exists(folder / "reserve"));
  EXPECT_FALSE(reserve.writesFailing()) << "the write goes with the room made";
  EXPECT_FALSE(reserve.release()) << "nothing left to give";
  EXPECT_TRUE(reserve.writesFailing());
  reserve.restore();
  EXPECT_EQ(sizeOf(folder / "reserve"), kSmallReserve);
  EXPECT_FALSE(reserve.writesFailing());

  // Never in a folder others may write, where the name could be anyone's.
  fs::remove(folder / "reserve");
  fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  reserve.restore();
  EXPECT_FALSE(fs::exists(folder / "reserve"));
}

// The child fills the shared disk; the daemon's own writes still go: the changed policy is kept
// and the games reach the hosts file. With the reserve used up a failing write is reported, and
// the reserve comes back once space returns. Runs in a mount namespace of its own with a small
// file system in place of the sandbox's /etc.
TEST(FullDisk, TheDaemonsWritesGoOnAndAFailureIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  Harness h;
  const fs::path etc = h.ts.sandbox.path("/private/etc");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    const auto check = [&failed](bool ok, const char* what) {
      if (!ok && failed == 0) {
        std::fprintf(stderr, "full disk: %s\n", what);
        failed = 1;
      }
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=12m,mode=0755") != 0) {
      std::perror("mount");
      ::_exit(2);
    }
    h.ts.sandbox.write("/etc/pdomains.txt", "pornhub.com\nxvideos.com\n");
    h.ts.sandbox.write("/etc/gdomains.txt", "miniclip.com\npoki.com\n");
    h.ts.sandbox.write("/etc/og_hosts_backup", "127.0.0.1 localhost\n");
    h.ts.sandbox.write("/etc/hosts", "127.0.0.1 localhost\n");
    reportingDevice(h);
    h.w.policy.PCStatus = false;  // free time
    tg::daemon::keepPolicy(h.w);
    h.w.reserve.restore();
    check(sizeOf(h.ts.sandbox.path(paths::kDiskReserve)) == tg::daemon::kDiskReserveBytes,
          "the reserve is made");

    const auto fill = [&] {
      const UniqueFd fd(::open((etc / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
      const std::string block(64 * 1024, 'x');
      while (writeAll(fd.get(), block) == 0) {
      }
    };
    fill();
    // The parent switches monitoring back on with games blocked.
    h.w.policy.PCStatus = true;
    h.w.policy.mainSwitchGaming = true;
    tg::daemon::keepPolicy(h.w);
    const auto kept = tg::daemon::readKeptPolicy(h.w);
    check(kept && kept->policy.PCStatus, "free time is over in the kept policy");
    tg::daemon::blockDomains(h.w);
    check(h.ts.sandbox.read("/etc/hosts").value_or("").find("miniclip.com") != std::string::npos,
          "the games are in the hosts file");
    check(!h.w.reserve.writesFailing(), "nothing failed");

    // The room is used up too: the next write fails and says so.
    fill();
    h.w.policy.mainSwitchYoutube = true;
    tg::daemon::keepPolicy(h.w);
    check(h.w.reserve.writesFailing(), "the failing write is reported");

    fs::remove(etc / "filler");
    h.w.reserve.restore();
    check(!h.w.reserve.writesFailing(), "space is back");
    check(sizeOf(h.ts.sandbox.path(paths::kDiskReserve)) == tg::daemon::kDiskReserveBytes,
          "the reserve is back");
    ::umount(etc.c_str());
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the line on standard error";
}

}  // namespace
}  // namespace tg::daemon::testing
