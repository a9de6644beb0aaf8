#include "setup/Localization.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace tg::setup {

namespace {

// The application's translations and Qt's own are embedded under ":/i18n"; Qt's are looked for
// in Qt's installation as well, for a build that has not embedded them.
bool loadTranslation(QTranslator& translator, const QString& name,
                     Localization::Language language) {
  const QString file =
      name + QLatin1Char('_') +
      QString::fromLatin1(tg::translationSuffix(language).data(),
                          static_cast<qsizetype>(tg::translationSuffix(language).size()));
  return translator.load(file, QStringLiteral(":/i18n")) ||
         translator.load(file, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

}  // namespace

Localization::Localization(Language language) : language_(language) {
  if (loadTranslation(texts_, QStringLiteral("Tallyguard"), language)) {
    QCoreApplication::installTranslator(&texts_);
  }
  // English is Qt's own language: it has no translation of itself.
  if (language != Language::English &&
      loadTranslation(qtTexts_, QStringLiteral("qtbase"), language)) {
    QCoreApplication::installTranslator(&qtTexts_);
  }
}

Localization::~Localization() {
  QCoreApplication::removeTranslator(&qtTexts_);
  QCoreApplication::removeTranslator(&texts_);
}

std::optional<QString> Localization::textIn(Language language, const char* id) {
  QTranslator translator;
  if (!loadTranslation(translator, QStringLiteral("Tallyguard"), language)) return std::nullopt;
  QString text = translator.translate(nullptr, id);
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace tg::setup
