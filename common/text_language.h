// The language the programs that talk to people (the setup application and Pleabox) speak, chosen
// from the Mac's preferred languages the way the platform matches an application's
// localizations, so that one Mac never shows two languages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tg {

enum class TextLanguage { English, German, TraditionalChinese };

// The language of one BCP 47 code ("de-CH", "zh-Hant-TW"; "_" is taken for "-", case does not
// matter): any German is German; Chinese in the traditional script, or without a script in
// Taiwan, Hong Kong or Macau, is Traditional Chinese; English and everything else is English.
// Absent when the code is no language we have (a simplified Chinese included), so that the
// platform's next preferred language is tried.
[[nodiscard]] std::optional<TextLanguage> textLanguageOf(std::string_view code);

// The first of the preferred languages, in order, that we have; English when none is.
[[nodiscard]] TextLanguage textLanguageFor(const std::vector<std::string>& preferred);

// The language's suffix in translation file names ("en", "de", "zh_TW").
[[nodiscard]] std::string_view translationSuffix(TextLanguage language);

}  // namespace tg
