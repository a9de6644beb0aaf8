/*
 * Writes lines to standard output and, after followLog, first moves the descriptors to whatever
 * new file bears the log's name. Device and inode together identify a file. One mutex keeps the
 * follower from being replaced while a line is printed.
 */
#include "common/platform/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/unique_fd.h"

namespace tg {

LogFollower::LogFollower(std::filesystem::path log, std::initializer_list<int> fds)
    : log_(std::move(log)) {
  struct stat named {};
  if (::stat(log_.c_str(), &named) != 0) return;
  device_ = named.st_dev;
  inode_ = named.st_ino;
  std::size_t n = 0;
  for (const int fd : fds) {
    struct stat open {};
    // Matches fill fds_ from the front, so a negative fds_[0] means nothing is followed.
    if (n < 2 && ::fstat(fd, &open) == 0 && open.st_dev == device_ && open.st_ino == inode_) {
      fds_[n++] = fd;
    }
  }
}

void LogFollower::follow() {
  if (fds_[0] < 0) return;
  struct stat named {};
  if (::lstat(log_.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  if (named.st_dev == device_ && named.st_ino == inode_) return;
  // Without O_CREAT a name gone since lstat stays missing; O_NOFOLLOW refuses a link put there
  // meanwhile.
  const UniqueFd fresh(::open(log_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fresh) return;
  struct stat opened {};
  if (::fstat(fresh.get(), &opened) == 0) {
    // dup2 keeps the descriptor numbers, so stdout needs no reopening.
    for (const int fd : fds_) {
      if (fd >= 0) (void)::dup2(fresh.get(), fd);
    }
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
  }
}

void StdoutConsole::print(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (follower_) follower_->follow();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void StdoutConsole::followLog(const std::filesystem::path& log) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fflush(stdout);
  follower_ =
      std::make_unique<LogFollower>(log, std::initializer_list<int>{STDOUT_FILENO, STDERR_FILENO});
}

}  // namespace tg
