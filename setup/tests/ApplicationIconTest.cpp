// The application's icon: drawn from its SVG source for the windows, and written as the icon set
// from which a Mac makes the bundle's icon file.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include "setup/ApplicationIcon.h"

namespace tg::setup {

namespace {

// Whether the image is the icon as drawn: transparent outside the rounded tile, opaque inside.
bool looksLikeTheIcon(const QImage& image) {
  const int side = image.width();
  return qAlpha(image.pixel(0, 0)) == 0 && qAlpha(image.pixel(side - 1, side - 1)) == 0 &&
         qAlpha(image.pixel(side / 2, side / 2)) == 255 &&
         qAlpha(image.pixel(side * 15 / 100, side / 2)) == 255;
}

TEST(ApplicationIcon, TheIconSetHoldsEverySizeIconutilAsksFor) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const QString folder = work.filePath("Tallyguard.iconset");
  QString error;
  ASSERT_TRUE(writeIconSet(folder, &error)) << error.toStdString();
  const struct {
    const char* name;
    int pixels;
  } expected[] = {{"icon_16x16.png", 16},    {"icon_16x16@2x.png", 32},
                  {"icon_32x32.png", 32},    {"icon_32x32@2x.png", 64},
                  {"icon_128x128.png", 128}, {"icon_128x128@2x.png", 256},
                  {"icon_256x256.png", 256}, {"icon_256x256@2x.png", 512},
                  {"icon_512x512.png", 512}, {"icon_512x512@2x.png", 1024}};
  EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), std::size(expected));
  for (const auto& file : expected) {
    const QImage image(QDir(folder).filePath(file.name));
    ASSERT_FALSE(image.isNull()) << file.name;
    EXPECT_EQ(image.size(), QSize(file.pixels, file.pixels)) << file.name;
    if (file.pixels >= 32) {
      EXPECT_TRUE(looksLikeTheIcon(image)) << file.name;
    }
  }
}

TEST(ApplicationIcon, AFolderThatCannotBeMadeIsAnError) {
  QString error;
  EXPECT_FALSE(writeIconSet("/dev/null/Tallyguard.iconset", &error));
  EXPECT_TRUE(error.startsWith("cannot make ")) << error.toStdString();
}

TEST(ApplicationIcon, TheWindowsIconHasEverySizeDrawn) {
  const QIcon icon = applicationIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int pixels : {16, 64, 512}) {
    const QImage image = icon.pixmap(pixels, pixels).toImage();
    EXPECT_EQ(image.size(), QSize(pixels, pixels));
    if (pixels >= 32) {
      EXPECT_TRUE(looksLikeTheIcon(image)) << pixels;
    }
  }
}

}  // namespace

}  // namespace tg::setup
