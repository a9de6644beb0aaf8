// Pleabox's side of the two files it shares with the daemon in the message drop folder (the one
// folder inside the root-only install folder where the child's session may write): the message
// file it reads and the answer file it creates when the child asks for more time.
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>

namespace tg {
class Layout;
}

namespace tg::pleabox {

class PleaboxChannel {
 public:
  struct Reading {
    enum class Status { Read, Missing, Unreadable };
    Status status = Status::Missing;
    QString text;   // the message, when read
    QString error;  // why it could not be read
    // Which write of the file was read: the daemon writes every message, the same one again
    // too, as a new file renamed into place, so a new write is a new file or a new time.
    struct Version {
      std::uint64_t device = 0;
      std::uint64_t inode = 0;
      std::int64_t modifiedNanoseconds = 0;
      bool operator==(const Version&) const = default;
    };
    Version version;
  };

  struct Answer {
    bool created = false;
    QString error;  // why the answer file could not be created
  };

  PleaboxChannel(std::filesystem::path messageFile, std::filesystem::path answerFile);
  // The two files of the installation under the layout's root.
  [[nodiscard]] static PleaboxChannel fromLayout(const tg::Layout& layout);

  const std::filesystem::path& messageFile() const { return messageFile_; }
  const std::filesystem::path& answerFile() const { return answerFile_; }

  // Reads the message file: a regular file of at most a few kilobytes, UTF-8.
  [[nodiscard]] Reading readMessage() const;

  // Records the child's wish for more time by creating the answer file. Only its existence
  // counts, so an answer file that is already there counts as created.
  [[nodiscard]] Answer createAnswerFile() const;

 private:
  std::filesystem::path messageFile_;
  std::filesystem::path answerFile_;
};

}  // namespace tg::pleabox
