// Reading and writing whole files through descriptors, whatever pieces the system hands over,
// and putting a new file in place of an old one in one step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// The failure of a system call: "<what>: <the system's reason for the error number>".
[[nodiscard]] Failure systemFailure(const std::string& what, int error);

// The whole file, or why it cannot be read: "Cannot read <file>: <the system's reason>". A file
// of more than `limit` bytes fails as too large ("File too large").
[[nodiscard]] Result<std::string> readWhole(const std::filesystem::path& file,
                                            std::size_t limit = SIZE_MAX);
// The rest of the open file; `file` names it in the failure.
[[nodiscard]] Result<std::string> readWhole(int fd, const std::filesystem::path& file,
                                            std::size_t limit = SIZE_MAX);

// Writes every byte of the text, going on after a partial write or an interrupted one: 0, or the
// error number of the write that failed.
[[nodiscard]] int writeAll(int fd, std::string_view text);

// One system call that changes the disk, for writers that let tests fail it.
enum class DiskStep { CreateTemporary, Write, Flush, Rename, Remove, FlushFolder };

// Called before every step that changes the disk; answers 0 to let the step run, or an error
// number that the step then fails with as if the system had answered it. Tests inject full
// disks through it, or end the process at a chosen step.
using DiskStepHook = std::function<int(DiskStep)>;

// How replaceFile makes and puts the new file. What each caller needs differs, and says why.
struct ReplaceOptions {
  // The new file's permission bits, set exactly whatever the umask; absent: 0666 less the
  // umask, as any new file gets.
  std::optional<mode_t> mode;
  // The new file reaches the disk before it takes the name, so that after a power cut the name
  // holds the old file or the whole new one.
  bool flush = false;
  // The folder reaches the disk after the rename, so that the rename itself survives a power
  // cut. Writers of several files flush the folder once at their end instead.
  bool flushFolder = false;
  // A folder at the name is exchanged for the new file in one step and then deleted. Only for
  // folders nobody but the writer can change: the deletion walks what is exchanged out.
  bool overFolder = false;
  // Called before each step that changes the disk (tests only).
  DiskStepHook hook;
  // Called once when a step fails for want of space (ENOSPC, EDQUOT): true when it made room,
  // and the whole write is then tried once more. A root program that keeps a reserve gives it up
  // here, since the disk keeps no blocks for root.
  std::function<bool()> makeRoom;
  // What a failure says before the system's reason; "Cannot write <file>" when empty.
  std::string what;
};

// Puts the contents in place of the file, which may be missing: they are written to a fresh
// temporary file beside it, created exclusively under an unpredictable name (so that nothing a
// program of another user planted in the folder, a link included, is ever followed or written
// through), and that file is renamed over the name. The name holds the old file or the new one
// whole at every moment, whatever fails or when the program ends; a failure removes the
// temporary file and leaves the old file as it was. Answers the new file's status, or why it
// failed: "Cannot write <file>: <the system's reason>" (or the options' own beginning).
[[nodiscard]] Result<struct stat> replaceFile(const std::filesystem::path& file,
                                              std::string_view contents,
                                              const ReplaceOptions& options = {});

// Puts `from` in place of `to` without `to` ever being free, not even for a moment: a rename
// over the item in place where one can replace it (a file, a link, an empty folder), otherwise
// (a folder with entries, a file against a folder) an atomic exchange of the two, after which
// the old item, now under the name `from`, is deleted without following any link in it.
// Returns 0 or the error number; on failure the item in place is untouched. Only where nobody
// but the caller can change the two folders.
[[nodiscard]] int renameReplacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Removes the item at the path, whatever it is (a file, a link, a pipe, a folder with entries),
// without following a link at the path or anywhere inside it: a folder's entries are removed
// through descriptors of the folders already opened, each opened without following a link, so
// an entry that another user swaps for a link meanwhile is removed as the link and never
// reached through. Returns 0 (also when nothing was there) or the error number.
[[nodiscard]] int removeItem(const std::filesystem::path& item);

// Writes the folder's entries to disk, so that a rename inside it survives a power cut: 0, or
// the error number.
int syncFolder(const std::filesystem::path& folder);

}  // namespace tg
