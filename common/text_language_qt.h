// The text-language rule over Qt's lists of language codes (the system's preferred languages,
// the setup application's kept choice), for the programs that talk to people through Qt. Only
// those include it; the common library itself has no Qt.
#pragma once

#include <QStringList>
#include <string>
#include <vector>

#include "common/text_language.h"

namespace tg {

[[nodiscard]] inline TextLanguage textLanguageFor(const QStringList& preferred) {
  std::vector<std::string> codes;
  codes.reserve(static_cast<std::size_t>(preferred.size()));
  for (const QString& code : preferred) codes.push_back(code.toStdString());
  return textLanguageFor(codes);
}

}  // namespace tg
