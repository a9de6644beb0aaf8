// Strictly typed reading of JSON answers: a whole-number field holds an integer, a boolean
// true or false, a text a string; null or a missing key leaves the field absent, any other
// value makes the whole answer undecodable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tg::json {

// Thrown by the readers below; caught by the decoder that called them.
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::optional<std::int64_t> wholeNumber(const nlohmann::json& object, const char* key);
std::optional<bool> boolean(const nlohmann::json& object, const char* key);
std::optional<std::string> text(const nlohmann::json& object, const char* key);
std::optional<double> number(const nlohmann::json& object, const char* key);
// The member object, or nullptr when the key is absent or null; throws for any other type.
const nlohmann::json* object(const nlohmann::json& parent, const char* key);

inline constexpr std::size_t kMaxTextBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 64;

// Parses text of at most kMaxTextBytes and kMaxDepth levels of nesting; absent on any fault.
[[nodiscard]] std::optional<nlohmann::json> parseBounded(std::string_view text);

// Serializes compactly; absent when a value cannot be serialized (a text that is not UTF-8).
[[nodiscard]] std::optional<std::string> dumpCompact(const nlohmann::json& value);

}  // namespace tg::json
