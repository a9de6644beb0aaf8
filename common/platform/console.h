// Prints diagnostic lines: the programs' fuller log on standard output.
#pragma once

#include <mutex>
#include <string>

namespace tg {

class Console {
 public:
  virtual ~Console() = default;
  // Prints one line; a line feed is added and the line is flushed.
  virtual void print(const std::string& line) = 0;
};

// Standard output, one line per call, safe to call from several threads.
class StdoutConsole final : public Console {
 public:
  void print(const std::string& line) override;

 private:
  std::mutex mutex_;
};

}  // namespace tg
