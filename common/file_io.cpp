#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/unique_fd.h"

namespace tg {

Result<std::string> readWhole(const std::filesystem::path& file) {
  const auto failure = [&file](int error) {
    return Failure{"Cannot read " + file.string() + ": " + std::strerror(error)};
  };
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure(errno);
  std::string contents;
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // Room for one byte more than the size, so that the end is seen in the same loop.
  contents.resize(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) contents.resize(contents.size() * 2);
    const ssize_t n = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  contents.resize(filled);
  return contents;
}

int writeAll(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No progress on a non-empty write: nothing more will go.
    if (n == 0) return EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace tg
