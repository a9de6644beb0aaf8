#include "common/platform/console.h"

#include <cstdio>

namespace tg {

void StdoutConsole::print(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tg
