#include "pleabox/Pleabox.h"

#include <QCloseEvent>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace tg::pleabox {

namespace {

// Wide enough for a few short lines; the height follows the text.
constexpr int kTextWidth = 360;

}  // namespace

Pleabox::Pleabox(PleaboxChannel channel, PleaboxTexts texts, std::chrono::milliseconds lifetime,
                 PrintLine printLine, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
      channel_(std::move(channel)),
      texts_(texts),
      printLine_(std::move(printLine)) {
  setObjectName(QStringLiteral("Pleabox"));
  buildWindow();

  lifetime_ = new QTimer(this);
  lifetime_->setObjectName(QStringLiteral("lifetime"));
  lifetime_->setSingleShot(true);
  // A coarse timer may fire up to 5 % late: 85 seconds could become 89, too close to the
  // daemon's 90.
  lifetime_->setTimerType(Qt::PreciseTimer);
  lifetime_->setInterval(lifetime);
  connect(lifetime_, &QTimer::timeout, this, &Pleabox::lifetimeOver);

  // Opening an application that runs only brings it to the front; a message the daemon writes
  // while this window is open would go unseen. The daemon replaces the file through a rename,
  // which changes the folder. The watch starts before the first reading, so that a message
  // written just after it is not missed.
  watcher_ = new QFileSystemWatcher(this);
  watcher_->addPath(QString::fromStdString(channel_.messageFile().parent_path().string()));
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &Pleabox::readMessageFile);
  readMessageFile();
}

void Pleabox::readMessageFile() {
  const PleaboxChannel::Reading reading = channel_.readMessage();
  const QString file = QString::fromStdString(channel_.messageFile().string());
  if (messageRead_) {
    // Later changes count only as a new message, the same message written again included (it
    // gets the whole lifetime again): the file missing or unreadable for a moment, or another
    // file of the folder changing, leaves the message shown as it is.
    if (reading.status != PleaboxChannel::Reading::Status::Read ||
        (reading.text == messageText_ && reading.version == messageVersion_))
      return;
  }
  switch (reading.status) {
    case PleaboxChannel::Reading::Status::Read:
      messageRead_ = true;
      messageText_ = reading.text;
      messageVersion_ = reading.version;
      message_ = PleaboxMessage::parse(reading.text);
      if (message_.kind() == PleaboxMessage::Kind::Unknown) {
        printLine_(QStringLiteral("No known message in %1").arg(file));
      } else {
        printLine_(QStringLiteral("Showing %1")
                       .arg(reading.text.section(QLatin1Char('\n'), 0, 0).trimmed()));
      }
      showContent(texts_.forMessage(message_), message_.offersMoreTime());
      break;
    case PleaboxChannel::Reading::Status::Missing:
      printLine_(QStringLiteral("No message file at %1").arg(file));
      showContent(texts_.noMessage(), false);
      break;
    case PleaboxChannel::Reading::Status::Unreadable:
      printLine_(
          QStringLiteral("The message file %1 could not be read: %2").arg(file, reading.error));
      showContent(texts_.unreadableMessage(), false);
      break;
  }
  // A new message gets the whole lifetime.
  if (lifetime_->isActive()) lifetime_->start();
  emit messageShown();
}

void Pleabox::buildWindow() {
  setWindowTitle(texts_.windowTitle());

  iconPleabox_ = new QLabel(this);
  iconPleabox_->setObjectName(QStringLiteral("iconPleabox"));
  iconPleabox_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  titlePleabox_ = new QLabel(this);
  titlePleabox_->setObjectName(QStringLiteral("titlePleabox"));
  QFont titleFont = titlePleabox_->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  titlePleabox_->setFont(titleFont);
  titlePleabox_->setTextFormat(Qt::PlainText);
  titlePleabox_->setWordWrap(true);
  titlePleabox_->setFixedWidth(kTextWidth);

  messagePleabox_ = new QLabel(this);
  messagePleabox_->setObjectName(QStringLiteral("messagePleabox"));
  // The break's end comes from the message file: never read as markup.
  messagePleabox_->setTextFormat(Qt::PlainText);
  messagePleabox_->setWordWrap(true);
  messagePleabox_->setFixedWidth(kTextWidth);

  statusPleabox_ = new QLabel(this);
  statusPleabox_->setObjectName(QStringLiteral("statusPleabox"));
  statusPleabox_->setTextFormat(Qt::PlainText);
  statusPleabox_->setWordWrap(true);
  statusPleabox_->setFixedWidth(kTextWidth);
  statusPleabox_->setStyleSheet(QStringLiteral("color: #b00020;"));
  statusPleabox_->hide();

  auto* texts = new QVBoxLayout;
  texts->setSpacing(10);
  texts->addWidget(titlePleabox_);
  texts->addWidget(messagePleabox_);
  texts->addWidget(statusPleabox_);

  auto* body = new QHBoxLayout;
  body->setSpacing(16);
  body->addWidget(iconPleabox_, 0, Qt::AlignTop);
  body->addLayout(texts);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttonClose_ = new QPushButton(this);
  buttonClose_->setObjectName(QStringLiteral("buttonClose"));
  connect(buttonClose_, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(buttonClose_);
  buttonAsk_ = new QPushButton(texts_.askButton(), this);
  buttonAsk_->setObjectName(QStringLiteral("buttonAsk"));
  connect(buttonAsk_, &QPushButton::clicked, this, &Pleabox::askForMoreTime);
  buttons->addWidget(buttonAsk_);

  auto* window = new QVBoxLayout(this);
  window->setContentsMargins(20, 20, 20, 16);
  window->setSpacing(18);
  window->addLayout(body);
  window->addLayout(buttons);
  // The window takes exactly the size its texts need, in every language.
  window->setSizeConstraint(QLayout::SetFixedSize);
}

void Pleabox::showContent(const PleaboxTexts::Content& content, bool offersMoreTime) {
  const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  iconPleabox_->setPixmap(style()
                              ->standardIcon(offersMoreTime ? QStyle::SP_MessageBoxQuestion
                                                            : QStyle::SP_MessageBoxInformation,
                                             nullptr, this)
                              .pixmap(iconSize, iconSize));
  titlePleabox_->setText(content.title);
  messagePleabox_->setText(content.message);
  statusPleabox_->clear();
  statusPleabox_->hide();
  buttonAsk_->setVisible(offersMoreTime);
  buttonAsk_->setDefault(offersMoreTime);
  buttonClose_->setText(offersMoreTime ? texts_.notNowButton() : texts_.okButton());
  buttonClose_->setDefault(!offersMoreTime);
}

void Pleabox::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!lifetime_->isActive() && !finished_) lifetime_->start();
}

void Pleabox::keyPressEvent(QKeyEvent* event) {
  // Escape closes a message window, as it does a dialog.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void Pleabox::closeEvent(QCloseEvent* event) {
  lifetime_->stop();
  QWidget::closeEvent(event);
  if (!finished_) {
    finished_ = true;
    emit finished();
  }
}

void Pleabox::askForMoreTime() {
  if (!message_.offersMoreTime()) return;
  const PleaboxChannel::Answer answer = channel_.createAnswerFile();
  if (answer.created) {
    printLine_(QStringLiteral("Asked for more time"));
    close();
    return;
  }
  printLine_(QStringLiteral("The answer file %1 could not be created: %2")
                 .arg(QString::fromStdString(channel_.answerFile().string()), answer.error));
  // The child can still read why and close the window; asking again would fail the same way.
  statusPleabox_->setText(texts_.askFailed());
  statusPleabox_->show();
  buttonAsk_->hide();
  buttonClose_->setText(texts_.okButton());
  buttonClose_->setDefault(true);
  buttonClose_->setFocus();
}

void Pleabox::lifetimeOver() {
  printLine_(QStringLiteral("No answer in time"));
  close();
}

}  // namespace tg::pleabox
