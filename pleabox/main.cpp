// Pleabox: started by "open" on its bundle as the logged-in child, shows the daemon's message
// from the message drop folder and ends by itself.
#include <QApplication>
#include <QLocale>
#include <QScreen>
#include <QTranslator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/layout.h"
#include "common/settings.h"
#include "common/text_language_qt.h"
#include "pleabox/Pleabox.h"
#include "pleabox/PleaboxCapture.h"

using namespace tg::pleabox;

namespace {

void printLine(const QString& line) {
  std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
  std::fflush(stdout);
}

// The lifetime on the scaled time the whole installation runs on (tests and demos run faster).
std::chrono::milliseconds scaledLifetime(double timeScale) {
  using Milliseconds = std::chrono::duration<double, std::milli>;
  const double scaled = Milliseconds(Pleabox::kLifetime).count() * timeScale;
  return std::chrono::milliseconds(static_cast<long long>(std::clamp(scaled, 1.0, 86400000.0)));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const tg::Settings settings = tg::Settings::fromEnvironment();
  const tg::Layout layout(settings.root);

  // The first of the system's preferred languages that Pleabox speaks, by the rule the setup
  // application follows.
  const PleaboxTexts::Language language = tg::textLanguageFor(QLocale::system().uiLanguages());
  // Qt's own texts of the window (its context menus) in the same language.
  QTranslator qtTexts;
  if (language != PleaboxTexts::Language::English) {
    const std::string_view suffix = tg::translationSuffix(language);
    if (qtTexts.load(QStringLiteral("qtbase_") +
                         QString::fromLatin1(suffix.data(), static_cast<qsizetype>(suffix.size())),
                     QStringLiteral(":/i18n"))) {
      QApplication::installTranslator(&qtTexts);
    }
  }
  Pleabox window(PleaboxChannel::fromLayout(layout), PleaboxTexts(language),
                 scaledLifetime(settings.timeScale), printLine);
  // Demonstrations, where nobody sits at the screen: a picture of every message shown, and a
  // child who asks for more time by itself.
  const QString captureFolder = qEnvironmentVariable("TALLYGUARD_PLEABOX_CAPTURE");
  if (!captureFolder.isEmpty())
    new PleaboxCapture(window, std::filesystem::path(captureFolder.toStdString()), printLine);
  const QString childScript = qEnvironmentVariable("TALLYGUARD_PLEABOX_CHILD");
  if (!childScript.isEmpty())
    followChildScript(window, std::filesystem::path(childScript.toStdString()), settings.timeScale);
  QObject::connect(&window, &Pleabox::finished, &application, &QApplication::quit,
                   Qt::QueuedConnection);
  window.adjustSize();
  if (const QScreen* screen = window.screen())
    window.move(screen->availableGeometry().center() - window.rect().center());
  window.show();
  window.raise();
  window.activateWindow();
  return QApplication::exec();
}
