// Strict readers of request members: a member of the wrong JSON type, or a required member
// that is missing, makes the request a bad one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tg::service {

// The longest texts accepted, in bytes.
inline constexpr std::size_t kNameLength = 100;
inline constexpr std::size_t kEmailLength = 254;
inline constexpr std::size_t kPasswordLength = 1024;
inline constexpr std::size_t kZoneLength = 64;

// Raised by the readers; the service turns it into a failure answer and stores nothing.
struct BadRequest {
  std::string message;
};

// A whole number: a JSON integer (absent or null: nullopt).
std::optional<std::int64_t> optionalInteger(const nlohmann::json& request, const char* key);
std::int64_t requiredInteger(const nlohmann::json& request, const char* key);
// A text of at most maxLength bytes without control characters (absent or null: nullopt).
std::optional<std::string> optionalText(const nlohmann::json& request, const char* key,
                                        std::size_t maxLength = 256);
std::string requiredText(const nlohmann::json& request, const char* key,
                         std::size_t maxLength = 256);
// A required text that is not empty, of at most kNameLength bytes (names of people and Macs).
std::string requiredName(const nlohmann::json& request, const char* key);
// A boolean: JSON true/false, the numbers 0/1 or the texts "0"/"1" (absent or null: nullopt).
std::optional<bool> optionalFlag(const nlohmann::json& request, const char* key);
bool requiredFlag(const nlohmann::json& request, const char* key);
// True when the member is present and not null.
bool has(const nlohmann::json& request, const char* key);

}  // namespace tg::service
