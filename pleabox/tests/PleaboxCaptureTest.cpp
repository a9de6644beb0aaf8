// The window's pictures for demonstrations and the scripted child's answer, on the offscreen
// platform.
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pleabox/Pleabox.h"
#include "pleabox/PleaboxCapture.h"

using namespace tg::pleabox;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<std::chrono::milliseconds>)

class PleaboxCaptureTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir folder_;
  QStringList printed_;

  fs::path messages() const { return fs::path(folder_.path().toStdString()) / "Messages"; }
  fs::path pictures() const { return fs::path(folder_.path().toStdString()) / "pictures"; }
  fs::path script() const { return fs::path(folder_.path().toStdString()) / "child"; }
  void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // As the daemon replaces it: a new file renamed over the old one.
  void replaceMessage(const std::string& text) {
    writeFile(messages() / ".forDialog.txt.new", text);
    fs::rename(messages() / ".forDialog.txt.new", messages() / "forDialog.txt");
  }
  std::unique_ptr<Pleabox> makeWindow(const std::string& message) {
    writeFile(messages() / "forDialog.txt", message);
    auto window = std::make_unique<Pleabox>(
        PleaboxChannel(messages() / "forDialog.txt", messages() / "yes.txt"),
        PleaboxTexts(PleaboxTexts::Language::English), Pleabox::kLifetime,
        [this](const QString& line) { printed_.append(line); });
    return window;
  }
  std::vector<std::string> pictureNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(pictures()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private slots:
  void init() {
    printed_.clear();
    for (const auto& entry : fs::directory_iterator(folder_.path().toStdString()))
      fs::remove_all(entry.path());
    fs::create_directories(messages());
    fs::create_directories(pictures());
  }

  // The message shown at the start and each later one get a picture of the window as it shows
  // them, numbered above every picture there (another process's, whatever its message) and
  // never over another picture or through a link.
  void picturesEveryMessageShown() {
    // Other Pleabox processes of the day took the first number and, with a link, the third.
    writeFile(pictures() / "001-killtabs.png", "another process's picture");
    const fs::path elsewhere = fs::path(folder_.path().toStdString()) / "elsewhere.png";
    writeFile(elsewhere, "not to be written");
    fs::create_symlink(elsewhere, pictures() / "003-breaktime.png");

    const auto window = makeWindow("breaktime\n03:15 PM");
    new PleaboxCapture(*window, pictures(), [this](const QString& line) { printed_.append(line); });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY2(fs::exists(pictures() / "004-breaktime.png"), qPrintable(printed_.join(" / ")));

    replaceMessage("screentime");
    QTRY_VERIFY(fs::exists(pictures() / "005-screentime.png"));

    QCOMPARE(pictureNames(), (std::vector<std::string>{"001-killtabs.png", "003-breaktime.png",
                                                       "004-breaktime.png", "005-screentime.png"}));
    std::ifstream other(pictures() / "001-killtabs.png");
    QCOMPARE(std::string(std::istreambuf_iterator<char>(other), {}),
             std::string("another process's picture"));
    std::ifstream target(elsewhere);
    QCOMPARE(std::string(std::istreambuf_iterator<char>(target), {}),
             std::string("not to be written"));

    // Each picture is the whole window, as the child saw it.
    for (const char* name : {"004-breaktime.png", "005-screentime.png"}) {
      const QImage picture(QString::fromStdString((pictures() / name).string()));
      QVERIFY2(!picture.isNull(), name);
      QCOMPARE(picture.size() / picture.devicePixelRatio(), window->size());
    }
    QVERIFY(
        printed_.contains(QStringLiteral("Captured ") +
                          QString::fromStdString((pictures() / "005-screentime.png").string())));
  }

  // A folder that cannot take the picture is named; the window goes on.
  void saysWhyNoPictureWasSaved() {
    const auto window = makeWindow("killtabs");
    new PleaboxCapture(*window, pictures() / "missing",
                       [this](const QString& line) { printed_.append(line); });
    window->show();
    QTRY_VERIFY(printed_.filter(QStringLiteral("No picture of the window")).size() == 1);
    QVERIFY(window->isVisible());
  }

  void readsTheChildScript_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<double>("timeScale");
    QTest::addColumn<std::optional<std::chrono::milliseconds>>("delay");
    using Delay = std::optional<std::chrono::milliseconds>;
    QTest::newRow("ask") << "ask 3" << 1.0 << Delay(3000ms);
    QTest::newRow("ask scaled") << "ask 3" << 0.05 << Delay(150ms);
    QTest::newRow("spaces and line feed") << "  ask   2\n" << 1.0 << Delay(2000ms);
    QTest::newRow("at once") << "ask 0" << 1.0 << Delay(0ms);
    QTest::newRow("close") << "close 2" << 1.0 << Delay();
    QTest::newRow("no seconds") << "ask" << 1.0 << Delay();
    QTest::newRow("negative") << "ask -1" << 1.0 << Delay();
    QTest::newRow("not a number") << "ask soon" << 1.0 << Delay();
    QTest::newRow("more words") << "ask 2 please" << 1.0 << Delay();
    QTest::newRow("empty") << "" << 1.0 << Delay();
  }
  void readsTheChildScript() {
    QFETCH(QString, script);
    QFETCH(double, timeScale);
    QFETCH(std::optional<std::chrono::milliseconds>, delay);
    QCOMPARE(askDelayOf(script, timeScale), delay);
  }

  // The scripted child asks for more time when the message offers it and the script says so.
  void scriptedChildAsksWhenOffered() {
    writeFile(script(), "ask 0");
    const auto window = makeWindow("gameover\n42");
    QSignalSpy finished(window.get(), &Pleabox::finished);
    followChildScript(*window, script(), 1.0);
    window->show();
    QTRY_VERIFY(fs::is_regular_file(messages() / "yes.txt"));
    QTRY_COMPARE(finished.count(), 1);
  }

  // Without "ask" in the script, or for a message that offers nothing, the child does nothing:
  // no answer is waiting to be pressed.
  void scriptedChildLeavesOtherMessagesAlone_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("script");  // empty: no script file
    QTest::newRow("gameover, script says close") << "gameover\n42"
                                                 << "close 2";
    QTest::newRow("gameover, no script") << "gameover\n42"
                                         << "";
    QTest::newRow("killtabs, script says ask") << "killtabs"
                                               << "ask 0";
    QTest::newRow("breaktime, script says ask") << "breaktime\n03:15 PM"
                                                << "ask 0";
  }
  void scriptedChildLeavesOtherMessagesAlone() {
    QFETCH(QString, message);
    QFETCH(QString, script);
    if (!script.isEmpty()) writeFile(this->script(), script.toStdString());
    const auto window = makeWindow(message.toStdString());
    followChildScript(*window, this->script(), 1.0);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();  // the first message's reaction is queued
    const auto* answer = window->findChild<QTimer*>(QStringLiteral("childAnswer"));
    QVERIFY(answer != nullptr);
    QVERIFY(!answer->isActive());
    QVERIFY(!fs::exists(messages() / "yes.txt"));
    QVERIFY(window->isVisible());
  }

  // A message that offers nothing, coming before the child answered, ends the pending answer.
  void laterMessageStopsThePendingAnswer() {
    writeFile(script(), "ask 3600");
    const auto window = makeWindow("gameover\n42");
    followChildScript(*window, script(), 1.0);
    window->show();
    const auto* answer = window->findChild<QTimer*>(QStringLiteral("childAnswer"));
    QVERIFY(answer != nullptr);
    QTRY_VERIFY(answer->isActive());
    replaceMessage("allowed");
    QTRY_VERIFY(!answer->isActive());
    QVERIFY(!fs::exists(messages() / "yes.txt"));
  }
};

QTEST_MAIN(PleaboxCaptureTest)
#include "PleaboxCaptureTest.moc"
