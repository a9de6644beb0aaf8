#include "pleabox/Pleabox.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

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

  const PleaboxChannel::Reading reading = channel_.readMessage();
  PleaboxTexts::Content content;
  const QString file = QString::fromStdString(channel_.messageFile().string());
  switch (reading.status) {
    case PleaboxChannel::Reading::Status::Read:
      message_ = PleaboxMessage::parse(reading.text);
      content = texts_.forMessage(message_);
      if (message_.kind() == PleaboxMessage::Kind::Unknown) {
        printLine_(QStringLiteral("No known message in %1").arg(file));
      } else {
        printLine_(QStringLiteral("Showing %1")
                       .arg(reading.text.section(QLatin1Char('\n'), 0, 0).trimmed()));
      }
      break;
    case PleaboxChannel::Reading::Status::Missing:
      content = texts_.noMessage();
      printLine_(QStringLiteral("No message file at %1").arg(file));
      break;
    case PleaboxChannel::Reading::Status::Unreadable:
      content = texts_.unreadableMessage();
      printLine_(
          QStringLiteral("The message file %1 could not be read: %2").arg(file, reading.error));
      break;
  }
  buildWindow(content, message_.offersMoreTime());

  lifetime_ = new QTimer(this);
  lifetime_->setSingleShot(true);
  lifetime_->setInterval(lifetime);
  connect(lifetime_, &QTimer::timeout, this, &Pleabox::lifetimeOver);
}

void Pleabox::buildWindow(const PleaboxTexts::Content& content, bool offersMoreTime) {
  setWindowTitle(texts_.windowTitle());

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("iconPleabox"));
  const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()
                      ->standardIcon(offersMoreTime ? QStyle::SP_MessageBoxQuestion
                                                    : QStyle::SP_MessageBoxInformation,
                                     nullptr, this)
                      .pixmap(iconSize, iconSize));
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  titlePleabox_ = new QLabel(content.title, this);
  titlePleabox_->setObjectName(QStringLiteral("titlePleabox"));
  QFont titleFont = titlePleabox_->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  titlePleabox_->setFont(titleFont);
  titlePleabox_->setTextFormat(Qt::PlainText);
  titlePleabox_->setWordWrap(true);
  titlePleabox_->setFixedWidth(kTextWidth);

  messagePleabox_ = new QLabel(content.message, this);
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
  body->addWidget(icon, 0, Qt::AlignTop);
  body->addLayout(texts);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttonClose_ = new QPushButton(offersMoreTime ? texts_.notNowButton() : texts_.okButton(), this);
  buttonClose_->setObjectName(QStringLiteral("buttonClose"));
  connect(buttonClose_, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(buttonClose_);
  if (offersMoreTime) {
    buttonAsk_ = new QPushButton(texts_.askButton(), this);
    buttonAsk_->setObjectName(QStringLiteral("buttonAsk"));
    buttonAsk_->setDefault(true);
    connect(buttonAsk_, &QPushButton::clicked, this, &Pleabox::askForMoreTime);
    buttons->addWidget(buttonAsk_);
  } else {
    buttonClose_->setDefault(true);
  }

  auto* window = new QVBoxLayout(this);
  window->setContentsMargins(20, 20, 20, 16);
  window->setSpacing(18);
  window->addLayout(body);
  window->addLayout(buttons);
  // The window takes exactly the size its texts need, in every language.
  window->setSizeConstraint(QLayout::SetFixedSize);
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
