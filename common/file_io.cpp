#include "common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace tg {

namespace fs = std::filesystem;

namespace {

// The pieces a file is written in: a step hook sees a failing write part way through a large
// file, as a disk that fills up shows it.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// Tries of a fresh temporary name before giving up: another name is only taken by chance.
constexpr int kNameTries = 100;

// ".name.XXXXXX" beside the file, the X a random letter or digit each, every name drawn afresh
// from the system's random source: a name that follows from earlier ones could be planted in
// advance.
fs::path temporaryName(const fs::path& file) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = "." + file.filename().string() + ".";
  for (int i = 0; i < 6; ++i) {
    name += kLetters[::arc4random_uniform(static_cast<std::uint32_t>(kLetters.size()))];
  }
  return file.parent_path() / name;
}

// Folders nested deeper than this are not walked: each level holds a descriptor.
constexpr int kDeepestFolder = 128;
// Rounds of a folder's entries before it counts as kept filled by someone else.
constexpr int kEmptyingRounds = 3;

int removeEntry(int folder, const std::string& name, int depth);

// Removes every entry of the open folder.
int removeEntries(int folder, int depth) {
  const int copy = ::dup(folder);
  if (copy < 0) return errno;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    if (const int error = removeEntry(folder, name, depth)) return error;
  }
  return 0;
}

// Removes the entry of the open folder: anything but a folder by unlinking its name, a folder
// after its entries, opened without following a link.
int removeEntry(int folder, const std::string& name, int depth) {
  for (int round = 0; round < kEmptyingRounds; ++round) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    if (depth >= kDeepestFolder) return ELOOP;
    const UniqueFd inner(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) {
      if (errno == ENOENT) return 0;
      // Swapped for a link or a file since the unlink: unlinked in the next round.
      if (errno == ELOOP || errno == ENOTDIR) continue;
      return errno;
    }
    if (const int error = removeEntries(inner.get(), depth + 1)) return error;
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) return errno;
  }
  return ENOTEMPTY;
}

// Swaps the two items in one step: each name holds the other's item afterwards, and neither
// name is free at any moment. Returns 0 or the error number.
int exchangeItems(const fs::path& a, const fs::path& b) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#endif
}

}  // namespace

Failure systemFailure(const std::string& what, int error) {
  return Failure{what + ": " + std::strerror(error)};
}

Result<std::string> readWhole(const fs::path& file, std::size_t limit) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemFailure("Cannot read " + file.string(), errno);
  return readWhole(fd.get(), file, limit);
}

Result<std::string> readWhole(int fd, const fs::path& file, std::size_t limit) {
  std::string contents;
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  if (expected > limit) return systemFailure("Cannot read " + file.string(), EFBIG);
  // Room for one byte more than the size, so that the end is seen in the same loop.
  contents.resize(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) contents.resize(contents.size() * 2);
    const ssize_t n = ::read(fd, contents.data() + filled, contents.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure("Cannot read " + file.string(), errno);
    }
    filled += static_cast<std::size_t>(n);
    if (filled > limit) return systemFailure("Cannot read " + file.string(), EFBIG);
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

namespace {

// One attempt of replaceFile; `error` gets the error number of a failure.
Result<struct stat> replaceFileOnce(const fs::path& file, std::string_view contents,
                                    const ReplaceOptions& options, int& error) {
  const std::string what = options.what.empty() ? "Cannot write " + file.string() : options.what;
  const auto step = [&options](DiskStep s) { return options.hook ? options.hook(s) : 0; };
  const auto failed = [&error](const std::string& text, int e) {
    error = e;
    return systemFailure(text, e);
  };
  if (const int e = step(DiskStep::CreateTemporary)) return failed(what, e);
  fs::path temporary;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temporary = temporaryName(file);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.mode.value_or(0666)));
    if (!fd && (errno != EEXIST || attempt + 1 == kNameTries)) {
      const int e = errno;
      return failed(what, e);
    }
  }
  const auto fail = [&](int e) {
    ::unlink(temporary.c_str());
    return failed(what, e);
  };
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(errno);
  for (std::size_t written = 0; written < contents.size();) {
    if (const int e = step(DiskStep::Write)) return fail(e);
    const std::size_t piece = std::min(kWritePiece, contents.size() - written);
    if (const int e = writeAll(fd.get(), contents.substr(written, piece))) return fail(e);
    written += piece;
  }
  if (options.flush) {
    if (const int e = step(DiskStep::Flush)) return fail(e);
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  // A write the file system could only complete at the close shows there.
  if (const int e = fd.close()) return fail(e);
  if (const int e = step(DiskStep::Rename)) return fail(e);
  if (options.overFolder) {
    if (const int e = renameReplacing(temporary, file)) return fail(e);
  } else if (::rename(temporary.c_str(), file.c_str()) != 0) {
    return fail(errno);
  }
  if (options.flushFolder) {
    // The new file is in place by now; what may be missing is only its survival of a power cut.
    const std::string folder = "Cannot flush " + file.parent_path().string();
    if (const int e = step(DiskStep::FlushFolder)) return failed(folder, e);
    if (const int e = syncFolder(file.parent_path())) return failed(folder, e);
  }
  return st;
}

}  // namespace

Result<struct stat> replaceFile(const fs::path& file, std::string_view contents,
                                const ReplaceOptions& options) {
  int error = 0;
  Result<struct stat> written = replaceFileOnce(file, contents, options, error);
  if (!written && (error == ENOSPC || error == EDQUOT) && options.makeRoom && options.makeRoom()) {
    written = replaceFileOnce(file, contents, options, error);
  }
  return written;
}

int renameReplacing(const fs::path& from, const fs::path& to) {
  // Twice at most: the item in place may go away between a failed rename and the exchange.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    const int error = errno;
    if (error != ENOTEMPTY && error != EEXIST && error != EISDIR && error != ENOTDIR) return error;
    const int exchanged = exchangeItems(from, to);
    if (exchanged == ENOENT) continue;
    if (exchanged != 0) return exchanged;
    std::error_code ec;
    fs::remove_all(from, ec);
    return 0;
  }
  return ENOENT;
}

int removeItem(const fs::path& item) {
  const UniqueFd folder(::open(item.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno;
  return removeEntry(folder.get(), item.filename().string(), 0);
}

int syncFolder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace tg
