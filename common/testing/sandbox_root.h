// A temporary Mac-like file-system root for tests: private/etc and private/tmp as real folders,
// etc and tmp linking to them, and the usual top-level folders. Removed when it goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/layout.h"

namespace tg::testing {

class SandboxRoot {
 public:
  SandboxRoot();
  ~SandboxRoot();
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const Layout& layout() const { return layout_; }
  // A fixed path text placed under the root.
  std::filesystem::path path(std::string_view fixed) const { return layout_.path(fixed); }

  // Writes the file (creating its folders) with the given contents and mode.
  void write(std::string_view fixed, const std::string& contents, unsigned mode = 0644) const;
  // The file's contents, absent when it cannot be read.
  std::optional<std::string> read(std::string_view fixed) const;
  bool exists(std::string_view fixed) const;
  // Creates a folder (and its parents).
  void makeFolder(std::string_view fixed) const;

 private:
  std::filesystem::path root_;
  Layout layout_;
};

}  // namespace tg::testing
