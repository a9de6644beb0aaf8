#include "common/platform/defaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/file_io.h"
#include "common/json_fields.h"
#include "common/platform/clock.h"
#include "common/platform/console.h"
#include "common/unique_fd.h"

namespace tg {

namespace {

// The coarsest tick of the file systems' modification times that we allow for: whole seconds
// (HFS+), with room for rounding. A change within that time after the version we hold may
// carry the same time stamp.
constexpr std::int64_t kTimeStampTickNanoseconds = 2'000'000'000;

FileDefaults::Version versionOf(const struct stat& st) {
#if defined(__APPLE__)
  const timespec& modified = st.st_mtimespec;
#else
  const timespec& modified = st.st_mtim;
#endif
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          static_cast<std::int64_t>(modified.tv_sec),
          static_cast<long>(modified.tv_nsec)};
}

timespec wallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Whether a version read at `readStart` is old enough that a later change, written after the
// read began, cannot carry the same time stamp.
bool isSettled(const FileDefaults::Version& version, const timespec& readStart) {
  const std::int64_t age =
      (static_cast<std::int64_t>(readStart.tv_sec) - version.modifiedSeconds) * 1'000'000'000 +
      (readStart.tv_nsec - version.modifiedNanoseconds);
  return age > kTimeStampTickNanoseconds;
}

// Equal values of the same kind; whole numbers compare by value whatever their sign type,
// since a number written as signed reads back as unsigned.
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  return a.type() == b.type() && a == b;
}

}  // namespace

std::optional<std::filesystem::path> userHome(const Layout& layout, uid_t user) {
  std::string home;
  if (layout.root() == "/") {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
      home = found->pw_dir;
    }
  } else {
    // A simulated Mac keeps its own users: its password file, "name:password:uid:gid:gecos:
    // home:shell" lines, read as the text file it is (the system's lookups know only the host's).
    std::ifstream file(layout.path("/etc/passwd"));
    const std::string wanted = std::to_string(user);
    for (std::string line; std::getline(file, line);) {
      if (line.empty() || line.front() == '#') continue;
      std::vector<std::string> fields;
      std::istringstream columns(line);
      for (std::string field; std::getline(columns, field, ':');) fields.push_back(field);
      if (fields.size() >= 6 && fields[2] == wanted) {
        home = fields[5];
        break;
      }
    }
  }
  // Only an absolute home places the file; "" or a relative one would land beside the process.
  if (home.empty() || home.front() != '/') return std::nullopt;
  return layout.path(home);
}

std::optional<std::filesystem::path> userDefaultsFile(const Layout& layout, uid_t user,
                                                      std::string_view domain) {
  std::optional<std::filesystem::path> home = userHome(layout, user);
  if (!home) return std::nullopt;
  return *home / "Library/Preferences" / (std::string(domain) + ".json");
}

std::filesystem::path setupDefaultsFile(const Layout& layout, uid_t user) {
  constexpr std::string_view kSetupDomain = "com.quorvel.Tallyguard";
  return userDefaultsFile(layout, user, kSetupDomain).value_or(layout.defaultsFile(kSetupDomain));
}

void printIfNotStored(Console& console, const Status& write) {
  if (!write.ok()) console.print(write.error());
}

bool deferredWriteDue(bool anyDeferred, std::optional<double>& since, const DeferLimit& limit) {
  if (!anyDeferred) {
    since.reset();
    return false;
  }
  const double now = limit.clock.uptime();
  if (!since || *since > now) since = now;
  return now - *since >= limit.seconds;
}

std::optional<std::int64_t> defaultsInteger(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      const long long n = std::stoll(s, &used);
      return static_cast<std::int64_t>(n);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

// Brings values_ up to the file. A version that is the one held, and settled, needs no read;
// bytes that are the ones held need no parse.
void FileDefaults::refresh() {
  struct stat st {};
  UniqueFd fd;
  if (::stat(file_.c_str(), &st) == 0) {
    if (loaded_ && settled_ && versionOf(st) == version_) return;
    fd.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!fd) {
    // An absent or unreadable file reads as empty.
    if (loaded_ && !version_.exists) return;
    loaded_ = true;
    version_ = Version{};
    settled_ = true;
    text_.clear();
    values_ = nlohmann::json::object();
    return;
  }
  const timespec readStart = wallClockNow();
  // A file that cannot be read whole, or is larger than a defaults file may be, holds no values.
  Result<std::string> read = readWhole(fd.get(), file_, json::kMaxTextBytes);
  std::string text = read ? std::move(*read) : std::string();
  if (::fstat(fd.get(), &st) == 0) {
    version_ = versionOf(st);
    settled_ = isSettled(version_, readStart);
  } else {
    version_ = Version{true};
    settled_ = false;
  }
  fd.reset();
  if (loaded_ && text == text_) return;
  loaded_ = true;
  text_ = std::move(text);
  auto parsed = json::parseBounded(text_);
  values_ = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
}

std::optional<nlohmann::json> FileDefaults::value(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  // A deferred change is newer than anything in the file: only this process writes the key
  // while it runs.
  auto deferred = deferred_.find(key);
  if (deferred != deferred_.end()) return *deferred;
  auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return std::nullopt;
  return *it;
}

Status FileDefaults::store(const std::string& key, std::optional<nlohmann::json> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  const auto it = values_.find(key);
  if (value ? (it != values_.end() && sameValue(*it, *value)) : it == values_.end()) {
    // The file holds the value already; a deferred change of the key is replaced by it.
    deferred_.erase(key);
    if (deferred_.empty()) deferredSince_.reset();
    return {};
  }

  nlohmann::json next = values_;
  if (value) {
    next[key] = std::move(*value);
  } else {
    next.erase(key);
  }
  // This change replaces a deferred one of the key, unless it cannot be written.
  std::optional<nlohmann::json> replaced;
  if (auto deferred = deferred_.find(key); deferred != deferred_.end()) {
    replaced = std::move(*deferred);
    deferred_.erase(deferred);
  }
  Status result = write(key, std::move(next));
  if (!result.ok() && replaced) deferred_[key] = std::move(*replaced);
  return result;
}

Status FileDefaults::write(const std::string& keys, nlohmann::json next) {
  for (const auto& item : deferred_.items()) next[item.key()] = item.value();
  std::string text;
  bool replaced = false;
  try {
    text = next.dump();
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8 is stored with replacement characters, and reads back so.
    text = next.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    replaced = true;
  }
  const Result<Version> written = writeFile(text);
  // The deferred changes stay deferred until a write succeeds.
  if (!written) {
    return Failure{"Could not store " + keys + " in " + file_.string() + ": " + written.error()};
  }
  if (replaced) {
    auto parsed = json::parseBounded(text);
    next = parsed ? std::move(*parsed) : nlohmann::json::object();
  }
  loaded_ = true;
  values_ = std::move(next);
  text_ = std::move(text);
  version_ = *written;
  // Written just now: a change by another process within the same tick could look the same.
  settled_ = false;
  deferred_ = nlohmann::json::object();
  deferredSince_.reset();
  return {};
}

Status FileDefaults::writeDeferred() {
  std::string keys;
  for (const auto& item : deferred_.items()) keys += (keys.empty() ? "" : ", ") + item.key();
  return write(keys, values_);
}

Status FileDefaults::setIntegerDeferred(const std::string& key, std::int64_t value,
                                        const DeferLimit& limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  const nlohmann::json next = value;
  const auto it = values_.find(key);
  if (it != values_.end() && sameValue(*it, next)) {
    deferred_.erase(key);
  } else {
    deferred_[key] = next;
  }
  if (!deferredWriteDue(!deferred_.empty(), deferredSince_, limit)) return {};
  return writeDeferred();
}

Status FileDefaults::flushDeferred() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (deferred_.empty()) return {};
  refresh();
  return writeDeferred();
}

// Writes the text to a new temporary file beside the defaults file and renames it over that;
// answers the version now in place, or what went wrong. The file gets the mode any new file of
// the writer gets, as the system's own defaults files do, and is not flushed to the disk: a
// preference that a power cut loses is written again by the program that sets it.
Result<FileDefaults::Version> FileDefaults::writeFile(const std::string& text) {
  std::error_code ignored;
  if (!std::filesystem::exists(file_.parent_path(), ignored)) {
    std::filesystem::create_directories(file_.parent_path(), ignored);
  }
  ReplaceOptions options;
  options.makeRoom = makeRoom_;
  const auto written = replaceFile(file_, text, options);
  if (!written) return Failure{written.error()};
  return versionOf(*written);
}

void FileDefaults::makeRoomWith(std::function<bool()> makeRoom) {
  std::lock_guard<std::mutex> lock(mutex_);
  makeRoom_ = std::move(makeRoom);
}

std::optional<std::int64_t> FileDefaults::integer(const std::string& key) {
  auto v = value(key);
  if (!v) return std::nullopt;
  return defaultsInteger(*v);
}

std::optional<bool> FileDefaults::boolean(const std::string& key) {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (auto n = defaultsInteger(*v)) return *n != 0;
  return std::nullopt;
}

std::optional<std::string> FileDefaults::text(const std::string& key) {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return std::nullopt;
}

Status FileDefaults::setInteger(const std::string& key, std::int64_t value) {
  return store(key, value);
}
Status FileDefaults::setBoolean(const std::string& key, bool value) {
  return store(key, value);
}
Status FileDefaults::setText(const std::string& key, const std::string& value) {
  return store(key, value);
}
Status FileDefaults::remove(const std::string& key) {
  return store(key, std::nullopt);
}

}  // namespace tg
