/*
 * Fetches a release, checks it in stages and puts it in place of the present installation.
 * selfUpdate makes a temporary folder and hands it to fetchRelease, which downloads archive and
 * signature, checks the signature, judges the listing, unpacks, and compares the result with that
 * listing. Only when all of this succeeds does installComponents copy each part to its backup
 * place and move it to its installed one. The component table decides both which names an archive
 * may hold and the order of installation. A failed stage returns its reason, which selfUpdate
 * prints after deleting the folder.
 */
#include "daemon/self_update.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "common/command_runner.h"
#include "common/endpoints.h"
#include "common/file_io.h"
#include "daemon/heartbeat.h"
#include "daemon/self_repair.h"

namespace tg::daemon {

namespace fs = std::filesystem;

namespace {

// Two digits make one byte, so "4a7f" becomes the bytes 0x4a and 0x7f. Odd lengths and other
// characters give nothing, but an empty text gives an empty string, so callers must check the
// length they need.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned value = 0;
    const char* first = hex.data() + 2 * i;
    const auto [end, error] = std::from_chars(first, first + 2, value, 16);
    // from_chars stops without an error at the first character that is not a hex digit: "4g"
    // parses as 4 with end at first + 1, so only the end test refuses it.
    if (error != std::errc() || end != first + 2) return std::nullopt;
    out[i] = static_cast<char>(value);
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Cuts at every "/" and keeps empty parts: "a//b" gives "a", "", "b" and "a/" gives "a", "".
// checkListing relies on that to refuse such names, and on there being at least one part. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

const Component* componentNamed(std::string_view name) {
  for (const Component& c : kComponents) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The download command: curl reads no configuration file (-q, which must come first), speaks
// HTTPS only, trusts the same extra CA file as every other request, and gives up after 10 seconds
// without a connection or 20 seconds in all. The URL comes last, as one argument.
std::vector<std::string> downloadArguments(const Settings& settings, const fs::path& output,
                                           std::uint64_t sizeLimit, const std::string& url) {
  std::vector<std::string> args = {"-q",
                                   "--silent",
                                   "--show-error",
                                   "--fail",
                                   "--proto",
                                   "=https",
                                   "--connect-timeout",
                                   std::to_string(kDownloadConnectSeconds),
                                   "--max-time",
                                   std::to_string(kDownloadTotalSeconds),
                                   "--max-filesize",
                                   std::to_string(sizeLimit)};
  if (!settings.caFile.empty()) {
    args.push_back("--cacert");
    args.push_back(settings.caFile);
  }
  args.push_back("--output");
  args.push_back(output.string());
  args.push_back(url);
  return args;
}

// Success when the archive is the one the maker signed; otherwise why it is not.
Status checkSignature(const Settings& settings, const fs::path& archive,
                      const fs::path& signature) {
  const std::string key = trimmed(settings.updateKey);
  if (key.empty()) return Failure{"no release key is set"};
  const Result<std::string> bytes = readWhole(archive, kArchiveSizeLimit);
  if (!bytes) return Failure{"the archive could not be downloaded"};
  const Result<std::string> signatureText = readWhole(signature, 4096);
  if (!signatureText) return Failure{"the archive's signature could not be downloaded"};
  if (!isSignedBy(*bytes, trimmed(*signatureText), key)) {
    return Failure{"the archive's signature does not match"};
  }
  return {};
}

void print(Wardend& w, const std::string& line) {
  w.system.console.print(line);
}

// Replaces the backup copy and then the installed copy of each component found in the unpacked
// folder, in the table's order, each by a rename over the copy in place.
void installComponents(Wardend& w, const fs::path& unpacked) {
  System& s = w.system;
  for (const Component& c : kComponents) {
    const fs::path item = unpacked / c.name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(item, ec))) continue;
    // The copy to the backup must come first, since moveInPlace takes the item out of the unpacked
    // folder. A failure in either step is printed and the loop goes on with the next component.
    if (const Status copied = replaceWithCopy(item, s.layout.path(c.backup)); !copied) {
      print(w, copied.error());
      continue;
    }
    if (const Status moved = moveInPlace(item, s.layout.path(c.installed)); !moved) {
      print(w, moved.error());
      continue;
    }
    // The table has the daemon last, so by the time its kill command runs all other components
    // have had their turn. The kill can end this very process, and then the cleanup in selfUpdate
    // is not reached; removeUpdateLeftovers deals with the folder that stays behind.
    if (c.installed == paths::kLaunchDaemonPlist) {
      s.clock.sleepFor(kJobLoadPauseSeconds);
      (void)s.commands.runShell("launchctl load " + s.layout.shellPath(paths::kLaunchDaemonPlist));
    } else if (c.installed == paths::kDaemon) {
      (void)s.commands.runShell(kKillDaemonCommand);
    }
  }
}

// Downloads, checks and unpacks the release into the folder; fails with the reason when it must
// not be installed.
Status fetchRelease(Wardend& w, const fs::path& folder) {
  System& s = w.system;
  const fs::path archive = folder / kArchiveName;
  const fs::path signature = folder / (std::string(kArchiveName) + ".sig");
  (void)s.commands.runProgram("curl", downloadArguments(s.settings, archive, kArchiveSizeLimit,
                                                        w.url(endpoints::kUpdateArchive)));
  (void)s.commands.runProgram(
      "curl", downloadArguments(s.settings, signature, 4096, w.url(endpoints::kUpdateSignature)));
  // The results of curl are not looked at: a missing or cut-off file fails here. unzip must not
  // see the archive before this check, so that it parses only bytes the release key has signed.
  if (Status genuine = checkSignature(s.settings, archive, signature); !genuine) return genuine;

  // One listing gives bare names, the other gives kind and size; parseArchiveListing needs both,
  // as a name with spaces cannot be cut reliably from the long line.
  const std::optional<std::string> names = s.commands.runProgram("unzip", {"-Z1", archive});
  const std::optional<std::string> listing = s.commands.runProgram("unzip", {"-Z", "-s", archive});
  if (!names || !listing) return Failure{"the archive cannot be listed"};
  const auto entries = parseArchiveListing(*names, *listing);
  if (!entries) return Failure{"the archive cannot be listed"};
  if (Status listed = checkListing(*entries); !listed) return listed;

  const fs::path unpacked = folder / kUnpackedName;
  std::error_code ec;
  if (!fs::create_directory(unpacked, ec) || ec) return Failure{"the archive cannot be unpacked"};
  (void)s.commands.runProgram("unzip", {"-q", "-n", archive, "-d", unpacked});
  // unzip's own result is ignored because the folder is compared with the listing, which shows a
  // partial unpacking as missing files or wrong sizes.
  return checkUnpacked(unpacked, *entries);
}

}  // namespace

// Checks a raw Ed25519 signature. The key must be 64 hex digits (32 bytes) and the signature 128
// (64 bytes); anything else is false before OpenSSL is called.
bool isSignedBy(std::string_view bytes, std::string_view signatureHex,
                std::string_view publicKeyHex) {
  const auto signature = fromHex(signatureHex);
  const auto key = fromHex(publicKeyHex);
  if (!signature || signature->size() != 64 || !key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // EVP_DigestVerify returns 1 for a good signature, 0 for a wrong one and possibly a negative
  // number on other errors, so the result is compared with 1 and not taken as a truth value.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) == 1;
}

std::optional<std::vector<ArchiveEntry>> parseArchiveListing(const std::string& names,
                                                             const std::string& longListing) {
  const std::vector<std::string> nameLines = splitLines(names);
  const std::vector<std::string> lines = splitLines(longListing);
  // Two header lines ("Archive:", "Zip file size:") come before the entries.
  constexpr std::size_t kHeader = 2;
  if (lines.size() < kHeader + nameLines.size()) return std::nullopt;
  std::vector<ArchiveEntry> entries;
  for (std::size_t i = 0; i < nameLines.size(); ++i) {
    const std::string& name = nameLines[i];
    const std::string& line = lines[kHeader + i];
    std::istringstream fields(line);
    std::string permissions, version, system, size;
    if (!(fields >> permissions >> version >> system >> size) || permissions.empty()) {
      return std::nullopt;
    }
    // The long line ends with the same name, so the two listings are read in step.
    if (name.empty() || line.size() <= name.size() || !line.ends_with(" " + name)) {
      return std::nullopt;
    }
    ArchiveEntry entry{name, '?', 0};
    const char kind = permissions[0];
    if (kind == '-' || kind == 'd' || kind == 'l') entry.kind = kind;
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), entry.size);
    if (error != std::errc() || end != size.data() + size.size()) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Accepts only relative names that belong to the component table. "Wardend" as a plain file and
// "Pleabox.app/Contents/MacOS/x" pass; "Wardend/x", "../Wardend" and "notes.txt" do not. It must
// run before unpacking, since it judges the paths that unzip would write to.
Status checkListing(const std::vector<ArchiveEntry>& entries) {
  if (entries.empty()) return Failure{"the archive holds no component"};
  std::set<std::string> seen;
  for (const ArchiveEntry& e : entries) {
    std::string_view name = e.name;
    // Folders are listed as "Pleabox.app/"; without the slash, a file and a folder of one name
    // count as the same entry. A file entry keeps its slash and is refused below for its empty
    // last part.
    if (e.kind == 'd' && name.ends_with('/')) name.remove_suffix(1);
    if (!seen.insert(std::string(name)).second)
      return Failure{"the archive holds " + e.name + " twice"};
    if (e.kind == 'l') return Failure{"the archive holds a link: " + e.name};
    if (e.kind != '-' && e.kind != 'd')
      return Failure{"the archive holds a special file: " + e.name};
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
      return Failure{"the archive holds an entry outside its folder: " + e.name};
    }
    const auto parts = components(name);
    for (std::string_view part : parts) {
      if (part.empty() || part == "." || part == "..") {
        return Failure{"the archive holds an entry outside its folder: " + e.name};
      }
    }
    const Component* c = componentNamed(parts.front());
    if (c == nullptr) return Failure{"the archive holds an unknown entry: " + e.name};
    const bool topLevel = parts.size() == 1;
    if (!c->bundle && !(topLevel && e.kind == '-')) {
      return Failure{"the archive holds " + std::string(c->name) + " as a folder"};
    }
    if (c->bundle && topLevel && e.kind != 'd') {
      return Failure{"the archive holds " + std::string(c->name) + " as a file"};
    }
  }
  return {};
}

Status checkUnpacked(const fs::path& folder, const std::vector<ArchiveEntry>& entries) {
  std::map<std::string, const ArchiveEntry*> listed;
  std::set<std::string> folders;  // every folder an entry lies in, listed or not
  for (const ArchiveEntry& e : entries) {
    std::string name = e.name;
    if (e.kind == 'd' && name.ends_with('/')) name.pop_back();
    listed[name] = &e;
    // For "Pleabox.app/Contents/Info.plist" this adds "Pleabox.app" and "Pleabox.app/Contents", as
    // unzip creates such folders even when the archive has no entries for them.
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      folders.insert(name.substr(0, slash));
    }
  }
  std::size_t filesFound = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return Failure{"the archive cannot be unpacked"};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Failure{"the unpacked archive cannot be read"};
    const fs::path& item = it->path();
    const std::string relative = item.lexically_relative(folder).string();
    struct stat st {};
    // lstat describes a link itself and not its target; the link test must come before the chmod
    // below, which would follow the link.
    if (::lstat(item.c_str(), &st) != 0) return Failure{"the unpacked archive cannot be read"};
    if (S_ISLNK(st.st_mode)) return Failure{"the archive holds a link: " + relative};
    const auto entry = listed.find(relative);
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink != 1) return Failure{"the archive holds a hard link: " + relative};
      if (entry == listed.end() || entry->second->kind != '-' ||
          entry->second->size != static_cast<std::uint64_t>(st.st_size)) {
        return Failure{"the archive was not unpacked as listed: " + relative};
      }
      ++filesFound;
    } else if (S_ISDIR(st.st_mode)) {
      const bool listedFolder = entry != listed.end() && entry->second->kind == 'd';
      if (!listedFolder && folders.count(relative) == 0) {
        return Failure{"the archive was not unpacked as listed: " + relative};
      }
    } else {
      return Failure{"the archive holds a special file: " + relative};
    }
    // What is installed must be writable by root only.
    if (::chmod(item.c_str(), st.st_mode & 0755 & ~mode_t{S_ISUID | S_ISGID}) != 0) {
      return Failure{"the unpacked archive cannot be prepared: " + relative};
    }
  }
  std::size_t filesListed = 0;
  for (const ArchiveEntry& e : entries) filesListed += e.kind == '-' ? 1 : 0;
  // Each file found has matched a listed one and paths in the tree are distinct, so equal counts
  // mean that no listed file is missing. Folders are not counted.
  if (filesFound != filesListed) return Failure{"the archive was not unpacked completely"};
  return {};
}

void selfUpdate(Wardend& w) {
  System& s = w.system;
  print(w, "there is an update");
  std::string pattern =
      (s.layout.path(kUpdateParent) / (std::string(kUpdateFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place and creates the folder with mode 0700, so its name is new
  // and other ordinary users cannot enter it.
  if (::mkdtemp(pattern.data()) == nullptr) {
    print(w, "Cannot create a download folder: " + std::string(std::strerror(errno)));
    print(w, "update rejected");
    return;
  }
  const fs::path folder = pattern;
  if (const Status fetched = fetchRelease(w, folder); !fetched) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    print(w, fetched.error());
    print(w, "update rejected");
    return;
  }
  installComponents(w, folder / kUnpackedName);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) print(w, "Cannot delete " + folder.string() + ": " + ec.message());
}

void removeUpdateLeftovers(Wardend& w) {
  const fs::path parent = w.system.layout.path(kUpdateParent);
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 6 stands for the characters that mkdtemp puts in place of the X's; a change to the
    // pattern in selfUpdate must be made here too.
    if (!name.starts_with(kUpdateFolderPrefix) || name.size() != kUpdateFolderPrefix.size() + 6) {
      continue;
    }
    // Only a folder this daemon made: another user's folder of that name is left alone.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
    if (removeError) {
      print(w, "Cannot delete " + it->path().string() + ": " + removeError.message());
    }
  }
}

}  // namespace tg::daemon
