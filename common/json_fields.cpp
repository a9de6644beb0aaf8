#include "common/json_fields.h"

#include <cmath>
#include <limits>

namespace tg::json {

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw DecodeFailure("not an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrongType(const char* key) {
  throw DecodeFailure(std::string("wrong type for key ") + key);
}

}  // namespace

std::optional<std::int64_t> wholeNumber(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrongType(key);
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    // 3.0 has no fractional part and counts as the whole number 3; 1.5 does not.
    double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  wrongType(key);
}

std::optional<bool> boolean(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) wrongType(key);
  return v->get<bool>();
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) wrongType(key);
  return v->get<std::string>();
}

std::optional<double> number(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) wrongType(key);
  return v->get<double>();
}

const nlohmann::json* object(const nlohmann::json& parent, const char* key) {
  const nlohmann::json* v = member(parent, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) wrongType(key);
  return v;
}

std::optional<nlohmann::json> parseBounded(std::string_view text) {
  if (text.size() > kMaxTextBytes) return std::nullopt;
  try {
    bool tooDeep = false;
    nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t,
                                                         nlohmann::json&) {
      if (depth > static_cast<int>(kMaxDepth)) tooDeep = true;
      return !tooDeep;
    };
    nlohmann::json parsed = nlohmann::json::parse(text, limit);
    if (tooDeep) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> dumpCompact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tg::json
