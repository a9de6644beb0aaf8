#include "pleabox/PleaboxChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/layout.h"
#include "common/unique_fd.h"

namespace tg::pleabox {

namespace {

// A message is one word and a short detail; anything longer is not a message of the daemon.
constexpr qsizetype kMaximumMessageSize = 4096;

QString describe(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

PleaboxChannel::PleaboxChannel(std::filesystem::path messageFile, std::filesystem::path answerFile)
    : messageFile_(std::move(messageFile)), answerFile_(std::move(answerFile)) {}

PleaboxChannel PleaboxChannel::fromLayout(const tg::Layout& layout) {
  return {layout.path(tg::paths::kForDialog), layout.path(tg::paths::kYes)};
}

PleaboxChannel::Reading PleaboxChannel::readMessage() const {
  Reading reading;
  // Not blocking: a pipe or device put in the message file's place must not hang the window.
  const tg::UniqueFd fd(::open(messageFile_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int error = errno;
    reading.status = error == ENOENT ? Reading::Status::Missing : Reading::Status::Unreadable;
    reading.error = describe(error);
    return reading;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reading.status = Reading::Status::Unreadable;
    reading.error = QStringLiteral("not a regular file");
    return reading;
  }
#if defined(__APPLE__)
  const timespec& modified = info.st_mtimespec;
#else
  const timespec& modified = info.st_mtim;
#endif
  reading.version = {static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec};
  QByteArray bytes;
  char buffer[1024];
  int error = 0;
  while (bytes.size() <= kMaximumMessageSize) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (error != 0) {
    reading.status = Reading::Status::Unreadable;
    reading.error = describe(error);
  } else if (bytes.size() > kMaximumMessageSize) {
    reading.status = Reading::Status::Unreadable;
    reading.error = QStringLiteral("too long for a message");
  } else {
    reading.status = Reading::Status::Read;
    reading.text = QString::fromUtf8(bytes);
  }
  return reading;
}

PleaboxChannel::Answer PleaboxChannel::createAnswerFile() const {
  Answer answer;
  // The drop folder is writable by everyone: create the file exclusively, so that
  // a link or file planted at its name is never followed or written through.
  tg::UniqueFd file(
      ::open(answerFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file) {
    const int closeError = file.close();
    answer.created = closeError == 0;
    if (!answer.created) answer.error = describe(closeError);
    return answer;
  }
  const int error = errno;
  struct stat info {};
  if (error == EEXIST && ::lstat(answerFile_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // An earlier request the daemon has not yet seen: the wish is recorded already.
    answer.created = true;
    return answer;
  }
  answer.error =
      error == EEXIST ? QStringLiteral("something else is in its place") : describe(error);
  return answer;
}

}  // namespace tg::pleabox
