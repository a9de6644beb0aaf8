// What Pleabox says to the child, in English, German and Traditional Chinese.
#pragma once

#include <QString>
#include <QStringList>

#include "pleabox/PleaboxMessage.h"

class PleaboxTexts {
 public:
  enum class Language { English, German, TraditionalChinese };

  // The first of the system's preferred languages that Pleabox speaks (BCP 47 names such as
  // "de-CH" or "zh-Hant-TW"); English when none is. Every Chinese is written in traditional
  // characters, the one Chinese Pleabox has.
  [[nodiscard]] static Language languageFor(const QStringList& uiLanguages);

  // The words for one kind of window content.
  struct Content {
    QString title;
    QString message;
  };

  explicit PleaboxTexts(Language language);

  Language language() const { return language_; }

  [[nodiscard]] QString windowTitle() const;
  // The title and message shown for a message of the daemon.
  [[nodiscard]] Content forMessage(const PleaboxMessage& message) const;
  // When there is no message file, or it cannot be read.
  [[nodiscard]] Content noMessage() const;
  [[nodiscard]] Content unreadableMessage() const;
  [[nodiscard]] QString askFailed() const;
  [[nodiscard]] QString askButton() const;
  [[nodiscard]] QString notNowButton() const;
  [[nodiscard]] QString okButton() const;

  // The break's end ("hh:mm a", as the daemon writes it) the way the language writes a time of
  // day; a text that is no such time is kept as it is.
  [[nodiscard]] QString timeOfDay(const QString& endTime) const;

 private:
  Language language_;
};
