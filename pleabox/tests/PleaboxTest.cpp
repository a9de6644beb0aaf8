// The real window on the offscreen platform: every message in every language (saved as a
// picture for review), the child's answer, closing and the end of the lifetime.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pleabox/Pleabox.h"

using namespace tg::pleabox;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(PleaboxTexts::Language)

namespace {

QString languageName(PleaboxTexts::Language language) {
  switch (language) {
    case PleaboxTexts::Language::German:
      return QStringLiteral("de");
    case PleaboxTexts::Language::TraditionalChinese:
      return QStringLiteral("zh-Hant");
    case PleaboxTexts::Language::English:
      break;
  }
  return QStringLiteral("en");
}

// Every line the window prints.
struct Printed {
  QStringList lines;
  Pleabox::PrintLine printer() {
    return [this](const QString& line) { lines.append(line); };
  }
};

}  // namespace

class PleaboxTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir folder_;
  Printed printed_;

  fs::path path(const char* name) const { return fs::path(folder_.path().toStdString()) / name; }
  void writeMessage(const std::string& text) {
    std::ofstream(path("forDialog.txt"), std::ios::binary) << text;
  }
  // As the daemon replaces it: a new file renamed over the old one.
  void replaceMessage(const std::string& text) {
    std::ofstream(path(".forDialog.txt.new"), std::ios::binary) << text;
    fs::rename(path(".forDialog.txt.new"), path("forDialog.txt"));
  }
  std::unique_ptr<Pleabox> makeWindow(
      PleaboxTexts::Language language = PleaboxTexts::Language::English,
      std::chrono::milliseconds lifetime = Pleabox::kLifetime) {
    return std::make_unique<Pleabox>(PleaboxChannel(path("forDialog.txt"), path("yes.txt")),
                                     PleaboxTexts(language), lifetime, printed_.printer());
  }
  static QString textOf(const Pleabox& window, const char* name) {
    const auto* label = window.findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
  }
  static QPushButton* button(const Pleabox& window, const char* name) {
    return window.findChild<QPushButton*>(QLatin1String(name));
  }
  // Lets pending layout changes take effect, as the event loop does before the next paint.
  static void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
  // Everything drawn lies inside the window and no two visible widgets overlap.
  static void verifyNothingCutOrOverlapping(const Pleabox& window) {
    QList<QWidget*> shown;
    for (auto* widget : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (widget->isVisible()) shown.append(widget);
    for (int i = 0; i < shown.size(); ++i) {
      const QRect area = shown[i]->geometry();
      QVERIFY2(window.rect().contains(area), qPrintable(shown[i]->objectName()));
      if (auto* label = qobject_cast<QLabel*>(shown[i]); label && !label->text().isEmpty())
        QVERIFY2(label->heightForWidth(label->width()) <= area.height(),
                 qPrintable(label->objectName() + QLatin1String(" is cut off")));
      for (int j = i + 1; j < shown.size(); ++j)
        QVERIFY2(!area.intersects(shown[j]->geometry()),
                 qPrintable(shown[i]->objectName() + " overlaps " + shown[j]->objectName()));
    }
  }

 private slots:
  void init() {
    printed_.lines.clear();
    for (const auto& entry : fs::directory_iterator(folder_.path().toStdString()))
      fs::remove_all(entry.path());
  }

  void showsEachMessage_data() {
    QTest::addColumn<PleaboxTexts::Language>("language");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");  // English only: the right words for the right message
    const QList<std::tuple<QString, QString, QString>> messages = {
        {"gameover", "gameover\n42", "Free time is almost over"},
        {"allowed", "allowed", "You got more time!"},
        {"denied", "denied", "Not this time"},
        {"timeout", "timeout", "No answer this time"},
        {"monitoroff", "monitoroff", "Free time!"},
        {"breaktime", "breaktime\n03:15 PM", "Time for a break"},
        {"screentime", "screentime", "Screen time is over"},
        {"killtabs", "killtabs", "A page was closed"},
        {"offline", "offline", "No connection"},
    };
    for (auto language : {PleaboxTexts::Language::English, PleaboxTexts::Language::German,
                          PleaboxTexts::Language::TraditionalChinese}) {
      for (const auto& [name, text, title] : messages) {
        const QString row = languageName(language) + QLatin1Char('-') + name;
        QTest::newRow(qPrintable(row))
            << language << name << text
            << (language == PleaboxTexts::Language::English ? title : QString());
      }
    }
  }
  void showsEachMessage() {
    QFETCH(PleaboxTexts::Language, language);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, title);
    writeMessage(text.toStdString());
    const auto window = makeWindow(language);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    const PleaboxTexts texts(language);
    const auto expected = texts.forMessage(PleaboxMessage::parse(text));
    QCOMPARE(textOf(*window, "titlePleabox"), expected.title);
    QCOMPARE(textOf(*window, "messagePleabox"), expected.message);
    if (!title.isEmpty()) QCOMPARE(textOf(*window, "titlePleabox"), title);
    if (name == QLatin1String("breaktime"))
      QVERIFY(textOf(*window, "messagePleabox").contains(texts.timeOfDay("03:15 PM")));
    QCOMPARE(window->windowTitle(), QStringLiteral("Tallyguard"));
    // Only the end of free time offers to ask.
    const bool offers = name == QLatin1String("gameover");
    QCOMPARE(!button(*window, "buttonAsk")->isHidden(), offers);
    QCOMPARE(button(*window, "buttonClose")->text(),
             offers ? texts.notNowButton() : texts.okButton());
    QVERIFY(printed_.lines.contains("Showing " + name));
    verifyNothingCutOrOverlapping(*window);

    const QString folder = QStringLiteral(PLEABOX_SCREENSHOT_DIR);
    QVERIFY(QDir().mkpath(folder));
    const QString picture = folder + QLatin1Char('/') + languageName(language) + QLatin1Char('-') +
                            name + QStringLiteral(".png");
    QVERIFY2(window->grab().save(picture), qPrintable(picture));
  }

  void theBreaksEndIsNeverReadAsMarkup() {
    writeMessage("breaktime\n<img src=\"/etc/passwd\"><b>now</b>");
    const auto window = makeWindow();
    const auto* label = window->findChild<QLabel*>("messagePleabox");
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(label->text().contains(QLatin1String("<img src=\"/etc/passwd\"><b>now</b>")));
  }

  void asksForMoreTimeOnlyWhenTheChildAsks() {
    writeMessage("gameover\n42");
    const auto window = makeWindow();
    QSignalSpy finished(window.get(), &Pleabox::finished);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(!fs::exists(path("yes.txt")));

    QTest::mouseClick(button(*window, "buttonAsk"), Qt::LeftButton);
    QVERIFY(fs::is_regular_file(path("yes.txt")));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!window->isVisible());
    QVERIFY(printed_.lines.contains("Asked for more time"));
  }

  void closingWithoutAskingLeavesNoAnswer_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Not now") << "button";
    QTest::newRow("window closed") << "close";
    QTest::newRow("Escape key") << "escape";
  }
  void closingWithoutAskingLeavesNoAnswer() {
    QFETCH(QString, how);
    writeMessage("gameover\n42");
    const auto window = makeWindow();
    QSignalSpy finished(window.get(), &Pleabox::finished);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    if (how == QLatin1String("button")) {
      QTest::mouseClick(button(*window, "buttonClose"), Qt::LeftButton);
    } else if (how == QLatin1String("close")) {
      window->close();
    } else {
      QTest::keyClick(window.get(), Qt::Key_Escape);
    }
    QCOMPARE(finished.count(), 1);
    QVERIFY(!window->isVisible());
    QVERIFY(!fs::exists(path("yes.txt")));
  }

  void aMessageWrittenWhileOpenIsShownWithItsWholeLifetime() {
    // Opening a running application only brings it to the front, so the open window itself
    // must notice the daemon's next message.
    writeMessage("killtabs");
    const auto window = makeWindow(PleaboxTexts::Language::English, 10s);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(button(*window, "buttonAsk")->isHidden());
    const auto* lifetime = window->findChild<QTimer*>("lifetime");
    QTest::qWait(200);
    const int before = lifetime->remainingTime();

    replaceMessage("gameover\n42");
    QTRY_COMPARE(textOf(*window, "titlePleabox"), QStringLiteral("Free time is almost over"));
    QVERIFY(!button(*window, "buttonAsk")->isHidden());
    QCOMPARE(button(*window, "buttonClose")->text(), QStringLiteral("Not now"));
    QVERIFY(lifetime->isActive());
    QVERIFY2(
        lifetime->remainingTime() > before,
        qPrintable(
            QStringLiteral("%1 ms left, %2 before").arg(lifetime->remainingTime()).arg(before)));
    QCOMPARE(printed_.lines, (QStringList{"Showing killtabs", "Showing gameover"}));

    // The message file gone for a moment: the window stays as it is.
    fs::remove(path("forDialog.txt"));
    QTest::qWait(100);
    QCOMPARE(printed_.lines.size(), 2);
    QVERIFY(!button(*window, "buttonAsk")->isHidden());

    // The same message written again (two "killtabs" in a row) is the daemon's next message:
    // shown again, with the whole lifetime again.
    QTest::qWait(200);
    const int beforeAgain = lifetime->remainingTime();
    replaceMessage("gameover\n42");
    QTRY_COMPARE(printed_.lines.size(), 3);
    QCOMPARE(printed_.lines.last(), QStringLiteral("Showing gameover"));
    QVERIFY2(lifetime->remainingTime() > beforeAgain,
             qPrintable(QStringLiteral("%1 ms left, %2 before")
                            .arg(lifetime->remainingTime())
                            .arg(beforeAgain)));
    QVERIFY(!button(*window, "buttonAsk")->isHidden());

    replaceMessage("allowed");
    QTRY_COMPARE(textOf(*window, "titlePleabox"), QStringLiteral("You got more time!"));
    QVERIFY(button(*window, "buttonAsk")->isHidden());
    settle();
    verifyNothingCutOrOverlapping(*window);
  }

  void endsByItselfWhenNobodyAnswers() {
    writeMessage("gameover\n42");
    // The lifetime is injected: 85 seconds in use, a moment here.
    const auto window = makeWindow(PleaboxTexts::Language::English, 50ms);
    QSignalSpy finished(window.get(), &Pleabox::finished);
    window->show();
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!window->isVisible());
    QVERIFY(!fs::exists(path("yes.txt")));
    QVERIFY(printed_.lines.contains("No answer in time"));
  }

  void lifetimeStartsWhenTheWindowIsShown() {
    writeMessage("allowed");
    const auto window = makeWindow(PleaboxTexts::Language::English, 20ms);
    QSignalSpy finished(window.get(), &Pleabox::finished);
    QTest::qWait(100);
    QCOMPARE(finished.count(), 0);
    window->show();
    QVERIFY(finished.wait(5000));
  }

  void aPlantedLinkIsNotFollowedAndTheChildIsTold() {
    writeMessage("gameover\n42");
    fs::create_symlink(path("victim"), path("yes.txt"));
    const auto window = makeWindow(PleaboxTexts::Language::German);
    QSignalSpy finished(window.get(), &Pleabox::finished);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QTest::mouseClick(button(*window, "buttonAsk"), Qt::LeftButton);
    QVERIFY(!fs::exists(path("victim")));
    QVERIFY(fs::is_symlink(path("yes.txt")));
    // The window stays, says why and offers only to close.
    QCOMPARE(finished.count(), 0);
    QVERIFY(window->isVisible());
    const PleaboxTexts texts(PleaboxTexts::Language::German);
    QCOMPARE(textOf(*window, "statusPleabox"), texts.askFailed());
    QVERIFY(window->findChild<QLabel*>("statusPleabox")->isVisible());
    QVERIFY(!button(*window, "buttonAsk")->isVisible());
    QCOMPARE(button(*window, "buttonClose")->text(), texts.okButton());
    QVERIFY(printed_.lines.filter("could not be created").size() == 1);
    settle();
    verifyNothingCutOrOverlapping(*window);
    QVERIFY(window->grab().save(QStringLiteral(PLEABOX_SCREENSHOT_DIR "/de-ask-failed.png")));

    QTest::mouseClick(button(*window, "buttonClose"), Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
  }

  void aMissingOrUnreadableMessageIsSaidPlainly_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("missing");
    QTest::newRow("no message file") << "missing" << true;
    QTest::newRow("a folder in its place") << "folder" << false;
    QTest::newRow("not a message") << "garbage" << false;
    QTest::newRow("empty message file") << "empty" << false;
  }
  void aMissingOrUnreadableMessageIsSaidPlainly() {
    QFETCH(QString, setup);
    QFETCH(bool, missing);
    if (setup == QLatin1String("folder")) fs::create_directory(path("forDialog.txt"));
    if (setup == QLatin1String("garbage")) writeMessage("\x01\xff rm -rf /");
    if (setup == QLatin1String("empty")) writeMessage("");
    const auto window = makeWindow(PleaboxTexts::Language::TraditionalChinese, 50ms);
    QSignalSpy finished(window.get(), &Pleabox::finished);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    const PleaboxTexts texts(PleaboxTexts::Language::TraditionalChinese);
    const auto expected = missing ? texts.noMessage() : texts.unreadableMessage();
    QCOMPARE(textOf(*window, "titlePleabox"), expected.title);
    QCOMPARE(textOf(*window, "messagePleabox"), expected.message);
    QVERIFY(button(*window, "buttonAsk")->isHidden());
    QCOMPARE(button(*window, "buttonClose")->text(), texts.okButton());
    QCOMPARE(printed_.lines.size(), 1);
    QVERIFY(printed_.lines.front().contains(QString::fromStdString(path("forDialog.txt"))));
    if (setup == QLatin1String("missing") || setup == QLatin1String("folder")) {
      QVERIFY(window->grab().save(QStringLiteral(PLEABOX_SCREENSHOT_DIR "/zh-Hant-") + setup +
                                  QStringLiteral(".png")));
    }
    // It still ends by itself and never answers.
    QVERIFY(finished.wait(5000));
    QVERIFY(!fs::exists(path("yes.txt")));
  }
};

QTEST_MAIN(PleaboxTest)
#include "PleaboxTest.moc"
