// What Pleabox says to the child, in English, German and Traditional Chinese: Qt's id-based
// translations, embedded in the program.
#pragma once

#include <QString>
#include <QTranslator>
#include <memory>

#include "common/text_language.h"

#include "pleabox/PleaboxMessage.h"

namespace tg::pleabox {

class PleaboxTexts {
 public:
  using Language = tg::TextLanguage;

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
  // The text of the id in this language's translation.
  [[nodiscard]] QString text(const char* id) const;
  [[nodiscard]] Content content(const char* titleId, const char* messageId) const;

  Language language_;
  std::shared_ptr<const QTranslator> translation_;
};

}  // namespace tg::pleabox
