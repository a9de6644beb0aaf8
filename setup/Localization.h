// The language the setup application speaks: its own texts by id (qtTrId) from the translation
// of that language, and Qt's own texts (standard buttons, context menus) from Qt's translation
// of it, both installed in the application for as long as this object lives. The language is
// chosen once, at start.
#pragma once

#include <QString>
#include <QTranslator>
#include <optional>

#include "common/text_language.h"

namespace tg::setup {

class Localization {
 public:
  using Language = tg::TextLanguage;

  explicit Localization(Language language = Language::English);
  ~Localization();
  Localization(const Localization&) = delete;
  Localization& operator=(const Localization&) = delete;

  Language language() const { return language_; }
  // The text of the id in the given language, from its translation; absent when that has none.
  [[nodiscard]] static std::optional<QString> textIn(Language language, const char* id);

 private:
  Language language_;
  QTranslator texts_;
  QTranslator qtTexts_;
};

}  // namespace tg::setup
