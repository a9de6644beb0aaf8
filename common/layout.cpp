#include "common/layout.h"

#include <sys/stat.h>

#include <cctype>

namespace tg {

std::string escapeForShell(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = std::isalnum(u) || c == '/' || c == '.' || c == '_' || c == '-' ||
                       c == '+' || c == ',' || c == ':' || c == '@' || c == '%' || c == '=' ||
                       u >= 0x80;
    if (c == '\n') {
      // A backslash before a line feed would join lines; quote it instead.
      out += "'\n'";
      continue;
    }
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

Layout::Layout(std::filesystem::path root) : root_(std::move(root)) {
  if (root_.empty()) root_ = "/";
}

std::filesystem::path Layout::path(std::string_view fixed) const {
  if (root_ == "/") return std::filesystem::path(fixed);
  std::string r = root_.string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return std::filesystem::path(r + std::string(fixed));
}

std::string Layout::shellPath(std::string_view fixed) const {
  return escapeForShell(path(fixed).string());
}

std::filesystem::path Layout::defaultsFile(std::string_view domain) const {
  return path(std::string(paths::kPreferencesFolder) + "/" + std::string(domain) + ".json");
}

bool isOwnersOnly(const std::filesystem::path& item, uid_t owner, OwnedItem accept) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is neither a file nor a folder here.
  if (::lstat(item.c_str(), &st) != 0) return false;
  const bool folderAccepted = accept == OwnedItem::FileOrFolder && S_ISDIR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !folderAccepted) return false;
  if (st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // Anyone may hard-link a file they do not own: a second name of the owner's own file (another
  // program, /etc/hosts) would pass every other test, so only a file with no other name counts.
  return !S_ISREG(st.st_mode) || st.st_nlink == 1;
}

uid_t installationOwner(const Layout& layout) {
  struct stat st {};
  if (::stat(layout.root().c_str(), &st) != 0) return 0;
  return st.st_uid;
}

}  // namespace tg
