#include "common/testing/sandbox_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tg::testing {

namespace {

std::filesystem::path makeTempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tgroot-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

SandboxRoot::SandboxRoot() : root_(makeTempRoot()), layout_(root_) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "private/etc");
  fs::create_directories(root_ / "private/tmp");
  fs::create_symlink("private/etc", root_ / "etc");
  fs::create_symlink("private/tmp", root_ / "tmp");
  fs::create_directories(root_ / "Applications");
  fs::create_directories(root_ / "Library/LaunchDaemons");
  fs::create_directories(root_ / "Library/Application Support");
  fs::create_directories(root_ / "Library/Preferences");
  fs::create_directories(root_ / "System/Library/PreferencePanes");
}

SandboxRoot::~SandboxRoot() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void SandboxRoot::write(std::string_view fixed, const std::string& contents, unsigned mode) const {
  const auto file = path(fixed);
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  ::chmod(file.c_str(), mode);
}

std::optional<std::string> SandboxRoot::read(std::string_view fixed) const {
  std::ifstream in(path(fixed), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool SandboxRoot::exists(std::string_view fixed) const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path(fixed), ec));
}

void SandboxRoot::makeFolder(std::string_view fixed) const {
  std::filesystem::create_directories(path(fixed));
}

}  // namespace tg::testing
