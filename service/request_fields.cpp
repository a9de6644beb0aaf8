/*
 * Reads members of a JSON request and throws BadRequest with a message naming the offending key.
 * The optional readers do the type checks and treat null like an absent member; the required ones
 * call them and refuse an empty result. has() comes first in each optional reader, so at() is
 * reached only for a member that exists.
 */
#include "service/request_fields.h"

namespace tg::service {

namespace {

[[noreturn]] void wrongType(const char* key, const char* what) {
  throw BadRequest{std::string(key) + " must be " + what};
}

[[noreturn]] void missing(const char* key) {
  throw BadRequest{std::string(key) + " is missing"};
}

}  // namespace

// On a request that is not a JSON object, find() gives end(), so every member counts as absent.
bool has(const nlohmann::json& request, const char* key) {
  const auto found = request.find(key);
  return found != request.end() && !found->is_null();
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& request, const char* key) {
  if (!has(request, key)) return std::nullopt;
  const auto& value = request.at(key);
  if (value.is_number_integer()) {
    // Without this check, 9223372036854775808 would turn into a negative number in the conversion
    // below. A number such as 5.0 is a floating-point value in JSON and is refused.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
      wrongType(key, "a whole number");
    }
    return value.get<std::int64_t>();
  }
  wrongType(key, "a whole number");
}

std::int64_t requiredInteger(const nlohmann::json& request, const char* key) {
  const auto value = optionalInteger(request, key);
  // missing() does not return, so the value is there when it is dereferenced.
  if (!value) missing(key);
  return *value;
}

std::optional<std::string> optionalText(const nlohmann::json& request, const char* key,
                                        std::size_t maxLength) {
  if (!has(request, key)) return std::nullopt;
  const auto& value = request.at(key);
  if (!value.is_string()) wrongType(key, "a text");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > maxLength) throw BadRequest{std::string(key) + " is too long"};
  for (const char c : text) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as "é" would be
    // negative there and be taken for control characters. Tabs and line breaks are refused too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw BadRequest{std::string(key) + " holds a control character"};
    }
  }
  return text;
}

std::string requiredText(const nlohmann::json& request, const char* key, std::size_t maxLength) {
  auto value = optionalText(request, key, maxLength);
  if (!value) missing(key);
  return std::move(*value);
}

std::optional<bool> optionalFlag(const nlohmann::json& request, const char* key) {
  if (!has(request, key)) return std::nullopt;
  const auto& value = request.at(key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // Any other number, such as 2, falls through to the refusal at the end, as does the text
    // "true".
    if (n == 0 || n == 1) return n == 1;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "0" || text == "1") return text == "1";
  }
  wrongType(key, "0, 1, true or false");
}

bool requiredFlag(const nlohmann::json& request, const char* key) {
  const auto value = optionalFlag(request, key);
  if (!value) missing(key);
  return *value;
}

std::string requiredName(const nlohmann::json& request, const char* key) {
  std::string name = requiredText(request, key, kNameLength);
  // requiredText() accepts an empty text, since the member is present, so emptiness is checked
  // here.
  if (name.empty()) throw BadRequest{std::string(key) + " is empty"};
  return name;
}

}  // namespace tg::service
