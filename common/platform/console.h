// Prints diagnostic lines: the programs' fuller log on standard output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace tg {

class Console {
 public:
  virtual ~Console() = default;
  // Prints one line; a line feed is added and the line is flushed.
  virtual void print(const std::string& line) = 0;
};

// Keeps descriptors that were opened on a log file writing to the file of that name after the
// log has been rotated (renamed away and made anew), as a long-running program must: launchd
// opens the log once, when it starts the program.
class LogFollower {
 public:
  // Follows `log` on the descriptors `fds` that refer to that very file now; descriptors on
  // anything else (a terminal, a pipe, another file) are left alone for good.
  LogFollower(std::filesystem::path log, std::initializer_list<int> fds);

  // When the name now holds another file than the descriptors, reopens it for appending on
  // them. A missing name (between rotation steps) or a link there changes nothing.
  void follow();

 private:
  std::filesystem::path log_;
  int fds_[2] = {-1, -1};
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Standard output, one line per call, safe to call from several threads.
class StdoutConsole final : public Console {
 public:
  void print(const std::string& line) override;

  // From now on, standard output and error follow the log file of that name across rotations
  // when they were opened on it.
  void followLog(const std::filesystem::path& log);

 private:
  std::mutex mutex_;
  std::unique_ptr<LogFollower> follower_;
};

}  // namespace tg
