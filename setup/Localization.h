// The localized texts of the setup application: one table of keys with the text of each in
// English, German and Traditional Chinese. The language is chosen once, at start.
#pragma once

#include <QString>
#include <string_view>
#include <vector>

class Localization {
 public:
  enum class Language { English, German, Chinese };

  explicit Localization(Language language = Language::English) : language_(language) {}

  // The language of a code as kept under "AppleLanguages" ("en", "de", "zh-Hant"); any other
  // code, and the empty text, is English.
  [[nodiscard]] static Language languageOfCode(const QString& code);

  Language language() const { return language_; }
  // The text of the key in this language; the key itself when the table does not hold it.
  [[nodiscard]] QString text(std::string_view key) const;

  // Every key of the table, in table order.
  [[nodiscard]] static std::vector<std::string_view> keys();
  // The text of the key in the given language; empty when the table does not hold the key.
  [[nodiscard]] static QString textIn(Language language, std::string_view key);

 private:
  Language language_;
};
