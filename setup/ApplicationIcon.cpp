#include "setup/ApplicationIcon.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace tg::setup {

namespace {

constexpr const char* kSource = ":/icon/Tallyguard.svg";

// The source drawn on a transparent square of `pixels` a side; a null image when it cannot be.
QImage drawn(QSvgRenderer& renderer, int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  return image;
}

}  // namespace

QIcon applicationIcon() {
  QSvgRenderer renderer{QString::fromLatin1(kSource)};
  QIcon icon;
  if (!renderer.isValid()) return icon;
  for (const int pixels : {16, 32, 64, 128, 256, 512, 1024})
    icon.addPixmap(QPixmap::fromImage(drawn(renderer, pixels)));
  return icon;
}

bool writeIconSet(const QString& folder, QString* error) {
  QSvgRenderer renderer{QString::fromLatin1(kSource)};
  if (!renderer.isValid()) {
    if (error) *error = QStringLiteral("the icon's source cannot be drawn");
    return false;
  }
  if (!QDir().mkpath(folder)) {
    if (error) *error = QStringLiteral("cannot make ") + folder;
    return false;
  }
  for (const int points : {16, 32, 128, 256, 512}) {
    for (const int scale : {1, 2}) {
      const QString name = QStringLiteral("icon_%1x%1%2.png")
                               .arg(points)
                               .arg(scale == 2 ? QStringLiteral("@2x") : QString());
      const QString file = QDir(folder).filePath(name);
      if (!drawn(renderer, points * scale).save(file, "PNG")) {
        if (error) *error = QStringLiteral("cannot write ") + file;
        return false;
      }
    }
  }
  return true;
}

}  // namespace tg::setup
