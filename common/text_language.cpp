/*
 * Turns language codes into one of the languages there are translations for. A code is split into
 * lower-case subtags; the first names the language, and for Chinese the later ones settle the
 * script. textLanguageFor asks this code by code and stops at the first match.
 */
#include "common/text_language.h"

#include <cctype>

namespace tg {

namespace {

// Starting with one empty part keeps front() and back() valid even for an empty code. "zh-Hant_TW"
// gives "zh", "hant" and "tw".
std::vector<std::string> subtags(std::string_view code) {
  std::vector<std::string> parts(1);
  for (const char c : code) {
    if (c == '-' || c == '_') {
      parts.emplace_back();
    } else {
      // std::tolower is undefined for negative values, which a plain char may hold.
      parts.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return parts;
}

}  // namespace

std::optional<TextLanguage> textLanguageOf(std::string_view code) {
  const std::vector<std::string> parts = subtags(code);
  const std::string& primary = parts.front();
  if (primary == "en") {
    return TextLanguage::English;
  }
  if (primary == "de") {
    return TextLanguage::German;
  }
  if (primary != "zh") return std::nullopt;
  // The script, when there is one, decides; without one the region does, as the platform infers
  // the traditional script for Taiwan, Hong Kong and Macau.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "hant") {
      return TextLanguage::TraditionalChinese;
    }
    // Returning here keeps a later region from deciding: "zh-Hans-HK" is absent, not Traditional
    // Chinese.
    if (part == "hans") return std::nullopt;
    if (part == "tw" || part == "hk" || part == "mo") {
      return TextLanguage::TraditionalChinese;
    }
  }
  return std::nullopt;
}

TextLanguage textLanguageFor(const std::vector<std::string>& preferred) {
  for (const std::string& code : preferred) {
    if (const std::optional<TextLanguage> language = textLanguageOf(code)) return *language;
  }
  return TextLanguage::English;
}

std::string_view translationSuffix(TextLanguage language) {
  switch (language) {
    case TextLanguage::German:
      return "de";
    case TextLanguage::TraditionalChinese:
      return "zh_TW";
    case TextLanguage::English:
      break;
  }
  return "en";
}

}  // namespace tg
