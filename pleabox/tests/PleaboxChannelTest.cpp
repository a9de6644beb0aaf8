// The message file read, the answer file created safely, the message names and the choice of
// language and time format.
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "common/text_language_qt.h"
#include "pleabox/PleaboxChannel.h"
#include "pleabox/PleaboxMessage.h"
#include "pleabox/PleaboxTexts.h"

using namespace tg::pleabox;

namespace fs = std::filesystem;

Q_DECLARE_METATYPE(PleaboxMessage::Kind)
Q_DECLARE_METATYPE(PleaboxTexts::Language)
Q_DECLARE_METATYPE(PleaboxChannel::Reading::Status)

namespace {

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

class PleaboxChannelTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir folder_;
  fs::path path(const char* name) const { return fs::path(folder_.path().toStdString()) / name; }
  PleaboxChannel channel() const { return {path("forDialog.txt"), path("yes.txt")}; }

 private slots:
  void init() {
    for (const auto& entry : fs::directory_iterator(folder_.path().toStdString()))
      fs::remove_all(entry.path());
  }

  void parsesEachMessage_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<PleaboxMessage::Kind>("kind");
    QTest::addColumn<QString>("detail");
    using K = PleaboxMessage::Kind;
    QTest::newRow("gameover with dbID") << "gameover\n42" << K::Gameover << "42";
    QTest::newRow("allowed") << "allowed" << K::Allowed << "";
    QTest::newRow("denied") << "denied" << K::Denied << "";
    QTest::newRow("timeout") << "timeout" << K::Timeout << "";
    QTest::newRow("monitoroff") << "monitoroff" << K::MonitorOff << "";
    QTest::newRow("breaktime with end") << "breaktime\n03:15 PM" << K::Breaktime << "03:15 PM";
    QTest::newRow("screentime") << "screentime" << K::ScreenTime << "";
    QTest::newRow("killtabs") << "killtabs" << K::KillTabs << "";
    QTest::newRow("offline") << "offline" << K::Offline << "";
    QTest::newRow("trailing line feed") << "denied\n" << K::Denied << "";
    QTest::newRow("carriage returns") << "gameover\r\n7\r\n" << K::Gameover << "7";
    QTest::newRow("empty") << "" << K::Unknown << "";
    QTest::newRow("other word") << "gamover\n42" << K::Unknown << "";
    QTest::newRow("case matters") << "Allowed" << K::Unknown << "";
    QTest::newRow("name inside a line") << "allowed now" << K::Unknown << "";
  }
  void parsesEachMessage() {
    QFETCH(QString, text);
    QFETCH(PleaboxMessage::Kind, kind);
    QFETCH(QString, detail);
    const PleaboxMessage message = PleaboxMessage::parse(text);
    QCOMPARE(message.kind(), kind);
    QCOMPARE(message.detail(), detail);
    QCOMPARE(message.offersMoreTime(), kind == PleaboxMessage::Kind::Gameover);
  }

  void choosesTheSystemLanguage_data() {
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<PleaboxTexts::Language>("language");
    using L = PleaboxTexts::Language;
    QTest::newRow("German") << QStringList{"de-DE"} << L::German;
    QTest::newRow("German, then English") << QStringList{"de-DE", "en-US"} << L::German;
    QTest::newRow("Swiss German") << QStringList{"de-CH", "en-US"} << L::German;
    QTest::newRow("French, then English") << QStringList{"fr-FR", "en-US"} << L::English;
    QTest::newRow("underscore form") << QStringList{"de_AT"} << L::German;
    QTest::newRow("Taiwan") << QStringList{"zh-Hant-TW"} << L::TraditionalChinese;
    QTest::newRow("Hong Kong") << QStringList{"zh-HK"} << L::TraditionalChinese;
    // Pleabox has no simplified Chinese; like the setup application it speaks English then.
    QTest::newRow("simplified Chinese") << QStringList{"zh-Hans-CN"} << L::English;
    QTest::newRow("simplified, then traditional Chinese")
        << QStringList{"zh-Hans-CN", "zh-TW"} << L::TraditionalChinese;
    QTest::newRow("English first") << QStringList{"en-GB", "de-DE"} << L::English;
    QTest::newRow("first spoken one") << QStringList{"fr-FR", "de-DE", "en"} << L::German;
    QTest::newRow("none spoken") << QStringList{"fr-FR", "ja-JP"} << L::English;
    QTest::newRow("nothing known") << QStringList{} << L::English;
    QTest::newRow("not a prefix match") << QStringList{"dev"} << L::English;
  }
  void choosesTheSystemLanguage() {
    QFETCH(QStringList, uiLanguages);
    QFETCH(PleaboxTexts::Language, language);
    QCOMPARE(tg::textLanguageFor(uiLanguages), language);
  }

  void writesTheBreaksEndAsTheLanguageDoes_data() {
    QTest::addColumn<PleaboxTexts::Language>("language");
    QTest::addColumn<QString>("endTime");
    QTest::addColumn<QString>("shown");
    using L = PleaboxTexts::Language;
    QTest::newRow("English afternoon") << L::English << "03:15 PM"
                                       << "3:15 PM";
    QTest::newRow("German afternoon") << L::German << "03:15 PM"
                                      << "15:15 Uhr";
    QTest::newRow("Chinese afternoon") << L::TraditionalChinese << "03:15 PM"
                                       << "下午3:15";
    QTest::newRow("German just after midnight") << L::German << "12:05 AM"
                                                << "00:05 Uhr";
    QTest::newRow("German noon") << L::German << "12:00 PM"
                                 << "12:00 Uhr";
    QTest::newRow("Chinese morning") << L::TraditionalChinese << "09:40 AM"
                                     << "上午9:40";
    QTest::newRow("lower case, one digit") << L::German << "9:40 pm"
                                           << "21:40 Uhr";
    QTest::newRow("narrow no-break space") << L::German << "03:15\u202FPM"
                                           << "15:15 Uhr";
    QTest::newRow("24-hour text") << L::English << "18:30"
                                  << "6:30 PM";
    QTest::newRow("not a time is kept") << L::German << "soon"
                                        << "soon";
    QTest::newRow("hour out of range is kept") << L::English << "13:15 PM"
                                               << "13:15 PM";
  }
  void writesTheBreaksEndAsTheLanguageDoes() {
    QFETCH(PleaboxTexts::Language, language);
    QFETCH(QString, endTime);
    QFETCH(QString, shown);
    QString time = PleaboxTexts(language).timeOfDay(endTime);
    time.replace(QChar(0x202F), QLatin1Char(' '));
    QCOMPARE(time, shown);
  }

  void everyMessageHasItsOwnWordsInEveryLanguage() {
    const char* const texts[] = {"gameover\n1", "allowed",    "denied",   "timeout", "monitoroff",
                                 "breaktime",   "screentime", "killtabs", "offline"};
    for (auto language : {PleaboxTexts::Language::English, PleaboxTexts::Language::German,
                          PleaboxTexts::Language::TraditionalChinese}) {
      const PleaboxTexts words(language);
      QSet<QString> titles;
      QSet<QString> messages;
      for (const char* text : texts) {
        const auto content = words.forMessage(PleaboxMessage::parse(QString::fromUtf8(text)));
        QVERIFY(!content.title.isEmpty());
        QVERIFY(!content.message.isEmpty());
        titles.insert(content.title);
        messages.insert(content.message);
      }
      titles.insert(words.noMessage().title);
      titles.insert(words.unreadableMessage().title);
      QCOMPARE(titles.size(), 11);
      QCOMPARE(messages.size(), 9);
      // No placeholder may be left unfilled.
      const auto withEnd = words.forMessage(PleaboxMessage::parse("breaktime\n03:15 PM"));
      QVERIFY2(!withEnd.message.contains(QLatin1String("%1")), qPrintable(withEnd.message));
    }
  }

  void readsTheMessageFile_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<PleaboxChannel::Reading::Status>("status");
    QTest::addColumn<QString>("text");
    using S = PleaboxChannel::Reading::Status;
    QTest::newRow("gameover") << QByteArray("gameover\n42") << S::Read << "gameover\n42";
    QTest::newRow("empty file") << QByteArray() << S::Read << "";
    QTest::newRow("at the size limit") << QByteArray(4096, 'x') << S::Read << QString(4096, 'x');
    QTest::newRow("beyond the size limit") << QByteArray(4097, 'x') << S::Unreadable << "";
  }
  void readsTheMessageFile() {
    QFETCH(QByteArray, contents);
    QFETCH(PleaboxChannel::Reading::Status, status);
    QFETCH(QString, text);
    writeFile(path("forDialog.txt"), contents.toStdString());
    const auto reading = channel().readMessage();
    QCOMPARE(reading.status, status);
    QCOMPARE(reading.text, text);
    QCOMPARE(reading.error.isEmpty(), status == PleaboxChannel::Reading::Status::Read);
  }

  void tellsAMissingFromAnUnreadableMessageFile() {
    QCOMPARE(channel().readMessage().status, PleaboxChannel::Reading::Status::Missing);

    fs::create_directory(path("forDialog.txt"));
    QCOMPARE(channel().readMessage().status, PleaboxChannel::Reading::Status::Unreadable);
    fs::remove(path("forDialog.txt"));

    // A pipe in the file's place must not keep the window waiting for a writer.
    QCOMPARE(::mkfifo(path("forDialog.txt").c_str(), 0644), 0);
    QCOMPARE(channel().readMessage().status, PleaboxChannel::Reading::Status::Unreadable);
  }

  void createsTheAnswerFileExclusively() {
    const auto first = channel().createAnswerFile();
    QVERIFY2(first.created, qPrintable(first.error));
    QVERIFY(fs::is_regular_file(path("yes.txt")));
    // Only its existence counts: a second request while the first is unseen is no failure.
    const auto second = channel().createAnswerFile();
    QVERIFY2(second.created, qPrintable(second.error));
  }

  void neverFollowsALinkPlantedAtTheAnswerFile() {
    // A link to a file that does not exist yet would create it; one to an existing file would
    // let its contents be replaced.
    fs::create_symlink(path("victim"), path("yes.txt"));
    auto answer = channel().createAnswerFile();
    QVERIFY(!answer.created);
    QVERIFY(!answer.error.isEmpty());
    QVERIFY(!fs::exists(path("victim")));

    fs::remove(path("yes.txt"));
    writeFile(path("victim"), "precious");
    fs::create_symlink(path("victim"), path("yes.txt"));
    answer = channel().createAnswerFile();
    QVERIFY(!answer.created);
    std::ifstream in(path("victim"));
    QCOMPARE(std::string(std::istreambuf_iterator<char>(in), {}), std::string("precious"));
    QVERIFY(fs::is_symlink(path("yes.txt")));
  }

  void reportsAnAnswerFolderThatCannotBeWritten() {
    const PleaboxChannel elsewhere(path("forDialog.txt"), path("no-such-folder/yes.txt"));
    const auto answer = elsewhere.createAnswerFile();
    QVERIFY(!answer.created);
    QVERIFY(!answer.error.isEmpty());
  }
};

QTEST_GUILESS_MAIN(PleaboxChannelTest)
#include "PleaboxChannelTest.moc"
