// Writes the application's icon set into the folder given, for iconutil to make the bundle's
// icon file from.
#include <cstdio>

#include "setup/ApplicationIcon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_iconset FOLDER.iconset\n");
    return 2;
  }
  QString error;
  if (!tg::setup::writeIconSet(QString::fromLocal8Bit(argv[1]), &error)) {
    std::fprintf(stderr, "make_iconset: %s\n", qPrintable(error));
    return 1;
  }
  return 0;
}
