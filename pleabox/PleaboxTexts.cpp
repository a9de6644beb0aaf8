/*
 * Chooses the words for the window by looking up text ids in one translator, which is loaded when
 * a PleaboxTexts is constructed and asked directly rather than through the application. A
 * message's kind selects a title id and a message id, and both are resolved by text(). The ids are
 * wrapped in QT_TRID_NOOP, which only marks them for Qt's translation tools and leaves the look-up
 * to run time. A break's end also passes through timeOfDay, so the language governs the clock
 * format as well as the words.
 */
#include "pleabox/PleaboxTexts.h"

#include <QLocale>
#include <QTime>
#include <cstdio>
#include <string_view>

namespace tg::pleabox {

namespace {

// The texts themselves live in the translations (pleabox/translations/Pleabox_<language>.ts):
// the children reading them may be young, so short sentences, the familiar form of address,
// and what happens next.
std::shared_ptr<const QTranslator> translationOf(PleaboxTexts::Language language) {
  // A QTranslator cannot be copied; holding it by shared pointer lets copies of PleaboxTexts use
  // the same loaded one.
  auto translator = std::make_shared<QTranslator>();
  const std::string_view suffix = tg::translationSuffix(language);
  const QString file = QStringLiteral("Pleabox_") +
                       QString::fromLatin1(suffix.data(), static_cast<qsizetype>(suffix.size()));
  // A failed load is only reported: the translator stays empty, finds no id, and text() then falls
  // back to the ids themselves.
  if (!translator->load(file, QStringLiteral(":/i18n"))) {
    std::fprintf(stderr, "Pleabox: no translation %s\n", qPrintable(file));
  }
  return translator;
}

QLocale localeOf(PleaboxTexts::Language language) {
  switch (language) {
    case tg::TextLanguage::German:
      return QLocale(QLocale::German, QLocale::Germany);
    case tg::TextLanguage::TraditionalChinese:
      return QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
    case tg::TextLanguage::English:
      break;
  }
  return QLocale(QLocale::English, QLocale::UnitedStates);
}

}  // namespace

PleaboxTexts::PleaboxTexts(Language language)
    : language_(language), translation_(translationOf(language)) {}

// An id without a translation is returned as it is, so a missing "pleaboxOk" would label the
// button "pleaboxOk" instead of leaving it blank. The context is null because id-based
// translations have none.
QString PleaboxTexts::text(const char* id) const {
  const QString translated = translation_->translate(nullptr, id);
  return translated.isEmpty() ? QString::fromUtf8(id) : translated;
}

PleaboxTexts::Content PleaboxTexts::content(const char* titleId, const char* messageId) const {
  return {text(titleId), text(messageId)};
}

QString PleaboxTexts::windowTitle() const {
  return text(QT_TRID_NOOP("pleaboxWindowTitle"));
}

PleaboxTexts::Content PleaboxTexts::forMessage(const PleaboxMessage& message) const {
  switch (message.kind()) {
    case PleaboxMessage::Kind::Gameover:
      return content(QT_TRID_NOOP("pleaboxGameoverTitle"), QT_TRID_NOOP("pleaboxGameover"));
    case PleaboxMessage::Kind::Allowed:
      return content(QT_TRID_NOOP("pleaboxAllowedTitle"), QT_TRID_NOOP("pleaboxAllowed"));
    case PleaboxMessage::Kind::Denied:
      return content(QT_TRID_NOOP("pleaboxDeniedTitle"), QT_TRID_NOOP("pleaboxDenied"));
    case PleaboxMessage::Kind::Timeout:
      return content(QT_TRID_NOOP("pleaboxTimeoutTitle"), QT_TRID_NOOP("pleaboxTimeout"));
    case PleaboxMessage::Kind::MonitorOff:
      return content(QT_TRID_NOOP("pleaboxMonitorOffTitle"), QT_TRID_NOOP("pleaboxMonitorOff"));
    case PleaboxMessage::Kind::Breaktime:
      // Without an end time the break gets a sentence of its own, since the other one has a gap to
      // fill.
      if (message.detail().isEmpty()) {
        return content(QT_TRID_NOOP("pleaboxBreaktimeTitle"), QT_TRID_NOOP("pleaboxBreaktime"));
      }
      // arg() replaces the place marker (%1), so every translation of this id must contain one or
      // the time is lost.
      return {text(QT_TRID_NOOP("pleaboxBreaktimeTitle")),
              text(QT_TRID_NOOP("pleaboxBreaktimeUntil")).arg(timeOfDay(message.detail()))};
    case PleaboxMessage::Kind::ScreenTime:
      return content(QT_TRID_NOOP("pleaboxScreenTimeTitle"), QT_TRID_NOOP("pleaboxScreenTime"));
    case PleaboxMessage::Kind::KillTabs:
      return content(QT_TRID_NOOP("pleaboxKillTabsTitle"), QT_TRID_NOOP("pleaboxKillTabs"));
    case PleaboxMessage::Kind::Offline:
      return content(QT_TRID_NOOP("pleaboxOfflineTitle"), QT_TRID_NOOP("pleaboxOffline"));
    case PleaboxMessage::Kind::Unknown:
      break;
  }
  // A text that was read but names no known message looks to the child just like a file that could
  // not be read.
  return unreadableMessage();
}

PleaboxTexts::Content PleaboxTexts::noMessage() const {
  return content(QT_TRID_NOOP("pleaboxNoMessageTitle"), QT_TRID_NOOP("pleaboxNoMessage"));
}

PleaboxTexts::Content PleaboxTexts::unreadableMessage() const {
  return content(QT_TRID_NOOP("pleaboxUnreadableTitle"), QT_TRID_NOOP("pleaboxUnreadable"));
}

QString PleaboxTexts::askFailed() const {
  return text(QT_TRID_NOOP("pleaboxAskFailed"));
}
QString PleaboxTexts::askButton() const {
  return text(QT_TRID_NOOP("pleaboxAsk"));
}
QString PleaboxTexts::notNowButton() const {
  return text(QT_TRID_NOOP("pleaboxNotNow"));
}
QString PleaboxTexts::okButton() const {
  return text(QT_TRID_NOOP("pleaboxOk"));
}

QString PleaboxTexts::timeOfDay(const QString& endTime) const {
  // Upper case lets "03:15 pm" be read like "03:15 PM".
  QString written = endTime.trimmed().toUpper();
  // Time formatters put a (narrow) no-break space before the day period.
  written.replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0x00A0), QLatin1Char(' '));
  QTime time;
  // The first pattern that fits the whole text wins: "03:15 PM" fits at once, while "15:15" has no
  // day period and gets as far as "HH:mm".
  for (const char* format : {"hh:mm AP", "h:mm AP", "hh:mmAP", "HH:mm", "H:mm"}) {
    time = QTime::fromString(written, QLatin1String(format));
    if (time.isValid()) break;
  }
  // Returns the argument, not the altered copy, so that "soon" does not become "SOON".
  if (!time.isValid()) return endTime.trimmed();
  // Explicit patterns: the locale data's own short formats are not all understood by Qt (the
  // Taiwanese one would show a stray "B" for its day period).
  switch (language_) {
    case Language::German:
      // German says the hour with "Uhr"; the 24-hour figure alone reads like a score.
      return localeOf(language_).toString(time, QStringLiteral("HH:mm")) + QStringLiteral(" Uhr");
    case Language::TraditionalChinese:
      return localeOf(language_).toString(time, QStringLiteral("APh:mm"));
    case Language::English:
      break;
  }
  // A quarter past three in the afternoon becomes "3:15 PM" here and "15:15 Uhr" in German; in
  // Chinese the day period comes first, directly before 3:15.
  return localeOf(language_).toString(time, QStringLiteral("h:mm AP"));
}

}  // namespace tg::pleabox
