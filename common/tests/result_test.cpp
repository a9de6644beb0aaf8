/*
 * Runs the value-or-reason type, the descriptor owner and the whole-file helpers against the
 * running system, using /dev/null, temporary files and /proc. Results are checked both for their
 * value and for the exact reason they carry on failure.
 */
#include "common/result.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/file_io.h"
#include "common/unique_fd.h"

namespace tg {
namespace {

// F_GETFD only queries the descriptor's flags and fails once the number is closed. The system
// reuses numbers, so the answer is meaningful only before something else is opened.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Result, HoldsAValueOrTheReasonThereIsNone) {
  const Result<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4u);

  const Result<std::string> failed = Failure{"Cannot read /etc/x: No such file or directory"};
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot read /etc/x: No such file or directory");

  const Status done;
  EXPECT_TRUE(done.ok());
  const Status refused = Failure{"refused"};
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refused");
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  // Keeps the bare number beyond the owner's lifetime, so that the closing can be observed from
  // outside.
  int raw = -1;
  {
    const UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw)) << "closed when its owner went away";

  UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = first.get();
  UniqueFd second = std::move(first);
  EXPECT_FALSE(first.valid());  // NOLINT: the moved-from owner holds nothing
  EXPECT_EQ(second.get(), raw);
  second = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The new descriptor was opened while the old one was still held, so it has another number.
  ASSERT_NE(second.get(), raw);
  EXPECT_FALSE(isOpen(raw)) << "the replaced descriptor was closed";

  const int released = second.release();
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(isOpen(released)) << "released: the caller closes it";
  ::close(released);

  EXPECT_FALSE(UniqueFd(-1).valid()) << "a failed open holds nothing";
}

TEST(WriteAll, WritesTheWholeTextOrSaysWhyNot) {
  // mkstemp() replaces the X's in place, so the name must be a writable array and not a pointer to
  // a literal.
  char name[] = "/tmp/tg-write-all-XXXXXX";
  const UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd);
  ::unlink(name);
  // More than one pipe or page's worth, so that it may go in several writes.
  const std::string text(256 * 1024, 'x');
  EXPECT_EQ(writeAll(fd.get(), text), 0);
  // The file started out empty, so the offset equals the number of bytes written.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(text.size()));
  EXPECT_EQ(writeAll(fd.get(), ""), 0);

  const UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly);
  // The return value is the errno value itself, with 0 for success.
  EXPECT_EQ(writeAll(readOnly.get(), "x"), EBADF);
}

TEST(ReadWhole, ReadsTheWholeFileOrSaysWhyNot) {
  char name[] = "/tmp/tg-read-whole-XXXXXX";
  const UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd);
  const std::string text(200 * 1024 + 7, 'y');
  ASSERT_EQ(writeAll(fd.get(), text), 0);
  // All three reads go by name and so must come before the unlink. Their results are asserted only
  // afterwards, so a failed assertion does not leave the file behind.
  const Result<std::string> read = readWhole(name);
  // The limit is inclusive: a file of exactly that size is read, and with a limit one byte lower
  // it is refused as a whole, not cut.
  const Result<std::string> atLimit = readWhole(name, text.size());
  const Result<std::string> beyond = readWhole(name, text.size() - 1);
  ::unlink(name);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, text);
  ASSERT_TRUE(atLimit.ok()) << atLimit.error();
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), "Cannot read " + std::string(name) + ": File too large");
  // A file whose size the system does not tell (as /proc's) is held to the limit as it is read.
  const Result<std::string> procLimited = readWhole("/proc/self/status", 16);
  ASSERT_FALSE(procLimited.ok());
  EXPECT_NE(procLimited.error().find("File too large"), std::string::npos);

  const std::string missing = std::string(name) + ".missing";
  const Result<std::string> absent = readWhole(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "Cannot read " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace tg
