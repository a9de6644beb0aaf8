#include "pleabox/PleaboxTexts.h"

#include <QLocale>
#include <QTime>

namespace {

// Every text of one language, UTF-8. The children reading them may be young: short sentences,
// the familiar form of address, and what happens next.
struct Words {
  const char* windowTitle;
  const char* ok;
  const char* ask;
  const char* notNow;
  const char* gameoverTitle;
  const char* gameover;
  const char* allowedTitle;
  const char* allowed;
  const char* deniedTitle;
  const char* denied;
  const char* timeoutTitle;
  const char* timeout;
  const char* monitorOffTitle;
  const char* monitorOff;
  const char* breaktimeTitle;
  const char* breaktimeUntil;  // %1: the break's end
  const char* breaktime;
  const char* screenTimeTitle;
  const char* screenTime;
  const char* killTabsTitle;
  const char* killTabs;
  const char* noMessageTitle;
  const char* noMessage;
  const char* unreadableTitle;
  const char* unreadable;
  const char* askFailed;
  const char* offlineTitle;
  const char* offline;
};

constexpr Words kEnglish = {
    "Tallyguard",
    "OK",
    "Ask for more time",
    "Not now",
    "Free time is almost over",
    "Your free time ends in a moment. If you need a few more minutes, you can ask your parent "
    "for more time.",
    "You got more time!",
    "Your request was granted. Enjoy about 5 more minutes of free time.",
    "Not this time",
    "Your request for more time was declined. Free time is over for now.",
    "No answer this time",
    "Your parent did not answer in time, so free time is over for now. You can ask again next "
    "time.",
    "Free time!",
    "Your free time has started. Have fun!",
    "Time for a break",
    "You have been at the screen for a while. Take a break until %1: stretch, drink some water "
    "or look out of the window.",
    "You have been at the screen for a while. Take a short break: stretch, drink some water or "
    "look out of the window.",
    "Screen time is over",
    "Your screen time for today is used up, or it is time for the screen to rest. The Mac will "
    "go to sleep in a moment, so save your work now.",
    "A page was closed",
    "A browser tab showed a site that is blocked right now, so Tallyguard closed it.",
    "Nothing to show",
    "Tallyguard has no message for you right now.",
    "Message not readable",
    "Tallyguard has a message for you, but it could not be read.",
    "Your request could not be sent. Please ask your parent directly.",
    "No connection",
    "Your free time ends in a moment. The Mac has no connection right now, so requests for more "
    "time are not possible.",
};

constexpr Words kGerman = {
    "Tallyguard",
    "OK",
    "Um mehr Zeit bitten",
    "Jetzt nicht",
    "Die freie Zeit ist gleich vorbei",
    "Deine freie Zeit endet in Kürze. Wenn du noch ein paar Minuten brauchst, kannst du deine "
    "Eltern um mehr Zeit bitten.",
    "Du hast mehr Zeit bekommen!",
    "Deine Bitte wurde erfüllt. Viel Spaß mit etwa 5 weiteren Minuten freier Zeit.",
    "Diesmal nicht",
    "Deine Bitte um mehr Zeit wurde abgelehnt. Die freie Zeit ist für jetzt vorbei.",
    "Diesmal keine Antwort",
    "Deine Eltern haben nicht rechtzeitig geantwortet, deshalb ist die freie Zeit für jetzt "
    "vorbei. Beim nächsten Mal kannst du wieder fragen.",
    "Freie Zeit!",
    "Deine freie Zeit hat begonnen. Viel Spaß!",
    "Zeit für eine Pause",
    "Du sitzt schon eine Weile vor dem Bildschirm. Mach eine Pause bis %1: Streck dich, trink "
    "etwas Wasser oder schau aus dem Fenster.",
    "Du sitzt schon eine Weile vor dem Bildschirm. Mach eine kurze Pause: Streck dich, trink "
    "etwas Wasser oder schau aus dem Fenster.",
    "Die Bildschirmzeit ist vorbei",
    "Deine Bildschirmzeit für heute ist aufgebraucht, oder der Bildschirm hat jetzt Ruhezeit. "
    "Der Mac geht gleich in den Ruhezustand, speichere also jetzt deine Arbeit.",
    "Eine Seite wurde geschlossen",
    "Ein Browser-Tab zeigte eine Seite, die gerade gesperrt ist. Deshalb hat Tallyguard ihn "
    "geschlossen.",
    "Keine Nachricht",
    "Tallyguard hat gerade keine Nachricht für dich.",
    "Nachricht nicht lesbar",
    "Tallyguard hat eine Nachricht für dich, aber sie konnte nicht gelesen werden.",
    "Deine Bitte konnte nicht gesendet werden. Frag bitte direkt deine Eltern.",
    "Keine Verbindung",
    "Deine freie Zeit endet in Kürze. Der Mac hat gerade keine Verbindung, deshalb kannst du "
    "nicht um mehr Zeit bitten.",
};

constexpr Words kTraditionalChinese = {
    "Tallyguard",
    "好",
    "請求更多時間",
    "現在不要",
    "自由時間快結束了",
    "你的自由時間馬上就要結束了。如果還需要幾分鐘，可以向家長請求更多時間。",
    "你獲得了更多時間！",
    "你的請求已獲得同意。好好享受大約 5 分鐘的額外自由時間吧！",
    "這次不行",
    "你請求更多時間，但沒有獲得同意。自由時間暫時結束了。",
    "這次沒有回覆",
    "家長沒有及時回覆，所以自由時間暫時結束了。下次可以再請求一次。",
    "自由時間開始了！",
    "你的自由時間已經開始，玩得開心！",
    "該休息一下了",
    "你已經在螢幕前待了一段時間。請休息到%1：伸展一下身體、喝點水，或看看窗外。",
    "你已經在螢幕前待了一段時間。請稍微休息一下：伸展一下身體、喝點水，或看看窗外。",
    "螢幕時間結束了",
    "你今天的螢幕時間已經用完，或是螢幕休息的時間到了。Mac 馬上就要進入睡眠，請現在先儲存你正在做"
    "的東西。",
    "網頁已關閉",
    "有一個瀏覽器分頁顯示了目前被封鎖的網站，所以 Tallyguard 把它關閉了。",
    "沒有訊息",
    "Tallyguard 目前沒有要給你的訊息。",
    "無法讀取訊息",
    "Tallyguard 有一則訊息要給你，但是無法讀取。",
    "無法送出你的請求。請直接詢問家長。",
    "沒有網路連線",
    "你的自由時間馬上就要結束了。Mac 目前沒有網路連線，所以無法請求更多時間。",
};

const Words& wordsOf(PleaboxTexts::Language language) {
  switch (language) {
    case PleaboxTexts::Language::German:
      return kGerman;
    case PleaboxTexts::Language::TraditionalChinese:
      return kTraditionalChinese;
    case PleaboxTexts::Language::English:
      break;
  }
  return kEnglish;
}

QLocale localeOf(PleaboxTexts::Language language) {
  switch (language) {
    case PleaboxTexts::Language::German:
      return QLocale(QLocale::German, QLocale::Germany);
    case PleaboxTexts::Language::TraditionalChinese:
      return QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan);
    case PleaboxTexts::Language::English:
      break;
  }
  return QLocale(QLocale::English, QLocale::UnitedStates);
}

QString text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

PleaboxTexts::Content content(const char* title, const char* message) {
  return {text(title), text(message)};
}

}  // namespace

PleaboxTexts::Language PleaboxTexts::languageFor(const QStringList& uiLanguages) {
  for (const QString& name : uiLanguages) {
    const QString primary =
        name.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
    if (primary == QLatin1String("en")) return Language::English;
    if (primary == QLatin1String("de")) return Language::German;
    if (primary == QLatin1String("zh")) return Language::TraditionalChinese;
  }
  return Language::English;
}

PleaboxTexts::PleaboxTexts(Language language) : language_(language) {}

QString PleaboxTexts::windowTitle() const {
  return text(wordsOf(language_).windowTitle);
}

PleaboxTexts::Content PleaboxTexts::forMessage(const PleaboxMessage& message) const {
  const Words& w = wordsOf(language_);
  switch (message.kind()) {
    case PleaboxMessage::Kind::Gameover:
      return content(w.gameoverTitle, w.gameover);
    case PleaboxMessage::Kind::Allowed:
      return content(w.allowedTitle, w.allowed);
    case PleaboxMessage::Kind::Denied:
      return content(w.deniedTitle, w.denied);
    case PleaboxMessage::Kind::Timeout:
      return content(w.timeoutTitle, w.timeout);
    case PleaboxMessage::Kind::MonitorOff:
      return content(w.monitorOffTitle, w.monitorOff);
    case PleaboxMessage::Kind::Breaktime:
      if (message.detail().isEmpty()) return content(w.breaktimeTitle, w.breaktime);
      return {text(w.breaktimeTitle), text(w.breaktimeUntil).arg(timeOfDay(message.detail()))};
    case PleaboxMessage::Kind::ScreenTime:
      return content(w.screenTimeTitle, w.screenTime);
    case PleaboxMessage::Kind::KillTabs:
      return content(w.killTabsTitle, w.killTabs);
    case PleaboxMessage::Kind::Offline:
      return content(w.offlineTitle, w.offline);
    case PleaboxMessage::Kind::Unknown:
      break;
  }
  return unreadableMessage();
}

PleaboxTexts::Content PleaboxTexts::noMessage() const {
  return content(wordsOf(language_).noMessageTitle, wordsOf(language_).noMessage);
}

PleaboxTexts::Content PleaboxTexts::unreadableMessage() const {
  return content(wordsOf(language_).unreadableTitle, wordsOf(language_).unreadable);
}

QString PleaboxTexts::askFailed() const {
  return text(wordsOf(language_).askFailed);
}
QString PleaboxTexts::askButton() const {
  return text(wordsOf(language_).ask);
}
QString PleaboxTexts::notNowButton() const {
  return text(wordsOf(language_).notNow);
}
QString PleaboxTexts::okButton() const {
  return text(wordsOf(language_).ok);
}

QString PleaboxTexts::timeOfDay(const QString& endTime) const {
  QString written = endTime.trimmed().toUpper();
  // Time formatters put a (narrow) no-break space before the day period.
  written.replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0x00A0), QLatin1Char(' '));
  QTime time;
  for (const char* format : {"hh:mm AP", "h:mm AP", "hh:mmAP", "HH:mm", "H:mm"}) {
    time = QTime::fromString(written, QLatin1String(format));
    if (time.isValid()) break;
  }
  if (!time.isValid()) return endTime.trimmed();
  // Explicit patterns: the locale data's own short formats are not all understood by Qt (the
  // Taiwanese one would show a stray "B" for its day period).
  switch (language_) {
    case Language::German:
      // German says the hour with "Uhr"; the 24-hour figure alone reads like a score.
      return localeOf(language_).toString(time, QStringLiteral("HH:mm")) + QStringLiteral(" Uhr");
    case Language::TraditionalChinese:
      return localeOf(language_).toString(time, QStringLiteral("APh:mm"));
    case Language::English:
      break;
  }
  return localeOf(language_).toString(time, QStringLiteral("h:mm AP"));
}
