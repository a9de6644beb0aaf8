#include "common/platform/defaults.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include "common/json_fields.h"

namespace tg {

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

nlohmann::json FileDefaults::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = json::parseBounded(buffer.str());
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return *parsed;
}

std::optional<nlohmann::json> FileDefaults::value(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json all = load();
  auto it = all.find(key);
  if (it == all.end() || it->is_null()) return std::nullopt;
  return *it;
}

void FileDefaults::store(const std::string& key, std::optional<nlohmann::json> value) {
  static std::atomic<unsigned> counter{0};
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json all = load();
  if (value) {
    all[key] = std::move(*value);
  } else {
    all.erase(key);
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  std::filesystem::path temp = file_;
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!out.flush()) {
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, file_, ec);
  if (ec) std::filesystem::remove(temp, ec);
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

void FileDefaults::setInteger(const std::string& key, std::int64_t value) {
  store(key, value);
}
void FileDefaults::setBoolean(const std::string& key, bool value) {
  store(key, value);
}
void FileDefaults::setText(const std::string& key, const std::string& value) {
  store(key, value);
}
void FileDefaults::remove(const std::string& key) {
  store(key, std::nullopt);
}

}  // namespace tg
