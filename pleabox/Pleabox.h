// The window that shows the daemon's message to the child and, when free time is ending, lets
// the child ask for more time. It closes itself after the child's answer or when its lifetime
// is over, whichever comes first.
#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

#include "pleabox/PleaboxChannel.h"
#include "pleabox/PleaboxMessage.h"
#include "pleabox/PleaboxTexts.h"

class QFileSystemWatcher;
class QLabel;
class QPushButton;
class QTimer;

namespace tg::pleabox {

class Pleabox : public QWidget {
  Q_OBJECT

 public:
  // How long the window stays when nobody answers: the daemon ends Pleabox 90 seconds after
  // it started it, so Pleabox leaves a little before that by itself.
  static constexpr std::chrono::milliseconds kLifetime{85000};

  // Receives one diagnostic line.
  using PrintLine = std::function<void(const QString&)>;

  // Reads the message file at once and shows its message; the lifetime starts with show().
  Pleabox(PleaboxChannel channel, PleaboxTexts texts, std::chrono::milliseconds lifetime,
          PrintLine printLine, QWidget* parent = nullptr);

  // The message shown (Unknown also when none could be read).
  const PleaboxMessage& message() const { return message_; }

 signals:
  // The window has closed: after the child's answer, on closing, or at the end of its lifetime.
  void finished();
  // A message (or the note that none could be read) has just been put into the window.
  void messageShown();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void readMessageFile();
  void askForMoreTime();
  void lifetimeOver();

 private:
  void buildWindow();
  void showContent(const PleaboxTexts::Content& content, bool offersMoreTime);

  PleaboxChannel channel_;
  PleaboxTexts texts_;
  PrintLine printLine_;
  PleaboxMessage message_;
  bool messageRead_ = false;
  QString messageText_;                              // the message file's text last shown
  PleaboxChannel::Reading::Version messageVersion_;  // and which write of it
  QLabel* iconPleabox_ = nullptr;
  QLabel* titlePleabox_ = nullptr;
  QLabel* messagePleabox_ = nullptr;
  QLabel* statusPleabox_ = nullptr;
  QPushButton* buttonAsk_ = nullptr;
  QPushButton* buttonClose_ = nullptr;
  QTimer* lifetime_ = nullptr;
  QFileSystemWatcher* watcher_ = nullptr;
  bool finished_ = false;
};

}  // namespace tg::pleabox
