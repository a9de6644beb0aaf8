#include "pleabox/PleaboxCapture.h"

#include <QDir>
#include <QFile>
#include <QLayout>
#include <QLockFile>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace tg::pleabox {

namespace {

// Numbers beyond this are not tried: a folder that full is not a demonstration's.
constexpr int kMostPictures = 999;

}  // namespace

PleaboxCapture::PleaboxCapture(Pleabox& window, std::filesystem::path folder,
                               Pleabox::PrintLine printLine)
    : QObject(&window),
      window_(window),
      folder_(std::move(folder)),
      printLine_(std::move(printLine)) {
  // The picture is taken once the event loop has laid the window out for the new text.
  connect(&window_, &Pleabox::messageShown, this, &PleaboxCapture::capture, Qt::QueuedConnection);
  // The window read its first message before anybody could listen.
  QTimer::singleShot(0, this, &PleaboxCapture::capture);
}

QString PleaboxCapture::kindName(PleaboxMessage::Kind kind) {
  switch (kind) {
    case PleaboxMessage::Kind::Gameover:
      return QStringLiteral("gameover");
    case PleaboxMessage::Kind::Allowed:
      return QStringLiteral("allowed");
    case PleaboxMessage::Kind::Denied:
      return QStringLiteral("denied");
    case PleaboxMessage::Kind::Timeout:
      return QStringLiteral("timeout");
    case PleaboxMessage::Kind::MonitorOff:
      return QStringLiteral("monitoroff");
    case PleaboxMessage::Kind::Breaktime:
      return QStringLiteral("breaktime");
    case PleaboxMessage::Kind::ScreenTime:
      return QStringLiteral("screentime");
    case PleaboxMessage::Kind::KillTabs:
      return QStringLiteral("killtabs");
    case PleaboxMessage::Kind::Offline:
      return QStringLiteral("offline");
    case PleaboxMessage::Kind::Unknown:
      break;
  }
  return QStringLiteral("unknown");
}

void PleaboxCapture::capture() {
  window_.ensurePolished();
  if (window_.layout() != nullptr) window_.layout()->activate();
  const QPixmap picture = window_.grab();
  const QString folder = QString::fromStdString(folder_.string());
  // Several Pleabox processes may picture into one folder: the number is chosen and the file
  // made under a lock, one above the highest number there, so the numbers tell the order shown.
  QLockFile lock(folder + QStringLiteral("/.capture.lock"));
  if (!lock.tryLock(10000)) {
    printLine_(QStringLiteral("No picture of the window: %1 is locked").arg(lock.fileName()));
    return;
  }
  int highest = 0;
  const QStringList taken =
      QDir(folder).entryList({QStringLiteral("[0-9][0-9][0-9]-*.png")}, QDir::Files | QDir::System);
  for (const QString& name : taken) highest = std::max(highest, name.left(3).toInt());
  if (highest >= kMostPictures) {
    printLine_(QStringLiteral("No picture of the window: %1 pictures in %2 already")
                   .arg(kMostPictures)
                   .arg(folder));
    return;
  }
  const QString path = folder + QStringLiteral("/%1-%2.png")
                                    .arg(highest + 1, 3, 10, QLatin1Char('0'))
                                    .arg(kindName(window_.message().kind()));
  QFile file(path);
  // NewOnly: never replaces a picture, and fails on any name that exists, a link included.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    printLine_(QStringLiteral("No picture of the window: %1: %2").arg(path, file.errorString()));
    return;
  }
  if (!picture.save(&file, "PNG")) {
    printLine_(QStringLiteral("No picture of the window: %1 could not be written").arg(path));
    return;
  }
  printLine_(QStringLiteral("Captured %1").arg(path));
}

std::optional<std::chrono::milliseconds> askDelayOf(const QString& script, double timeScale) {
  const QStringList words = script.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (words.size() != 2 || words[0] != QLatin1String("ask")) return std::nullopt;
  bool ok = false;
  const double seconds = words[1].toDouble(&ok);
  if (!ok || !(seconds >= 0) || seconds > 86400 || !(timeScale > 0)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 * timeScale));
}

void followChildScript(Pleabox& window, std::filesystem::path script, double timeScale) {
  auto* timer = new QTimer(&window);
  timer->setObjectName(QStringLiteral("childAnswer"));
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, &window, [&window] {
    auto* ask = window.findChild<QPushButton*>(QStringLiteral("buttonAsk"));
    if (ask != nullptr && window.message().offersMoreTime() && ask->isVisible()) ask->click();
  });
  // Each message starts the wait afresh; one that offers nothing ends it.
  const auto react = [&window, timer, script = std::move(script), timeScale] {
    timer->stop();
    if (!window.message().offersMoreTime()) return;
    QFile file(QString::fromStdString(script.string()));
    if (!file.open(QIODevice::ReadOnly)) return;
    if (const auto delay = askDelayOf(QString::fromUtf8(file.read(256)), timeScale))
      timer->start(*delay);
  };
  QObject::connect(&window, &Pleabox::messageShown, timer, react);
  // The window read its first message before anybody could listen.
  QTimer::singleShot(0, timer, react);
}

}  // namespace tg::pleabox
