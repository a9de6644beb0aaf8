/*
 * Composes the e-mails to parents and queues them as finished messages in the mail_outbox table;
 * sending them is not done here. Each kind takes the same path: recipient and limits are checked,
 * link tokens are stored, one set of texts is rendered as plain text and as HTML, and
 * composeMessage() joins both for the outbox row. The outbox rows are also what the limits are
 * counted from, so the check, the tokens and the insert belong in one transaction, which the two
 * sweeps open for each candidate. The remaining functions keep the settings, link tokens and
 * granted minutes that go with these mails.
 */
#include "service/mail.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <iterator>

#include "common/time_zone.h"
#include "service/secrets.h"

namespace tg::service {

namespace {

// Each entry holds the name, the window in seconds and how many mails of the kind may be queued
// about one subject within it. With 3600 and 3, a fourth request mail inside an hour is not
// queued. What the subject is depends on the kind: the child for requests, the device for alerts,
// the account for the weekly summary.
constexpr MailKind kMailKinds[] = {
    // A child's request for more time: a few an hour, so that asking again and again does not
    // flood the parent's inbox (the requests still reach the parent page).
    {"request", 3600, 3},
    // The Mac stopped proving its reports while it should be on.
    {"silent", 4 * 3600, 1},
    // Requests refused in the Mac's name: someone else speaks for it.
    {"refused", 4 * 3600, 1},
    // The week of each child, once a week.
    {"weekly", 6 * 86400, 1},
};

// How long an unsubscribe link works.
constexpr std::int64_t kUnsubscribeLifetime = 90 * 86400;

// The strings are views of literals in the table below, so they stay valid for the whole run.
struct Text {
  std::string_view key;
  std::string_view en;
  std::string_view de;
};

// Callers build some keys from parts: an alert of the kind "silent" reads "silentSubject" and
// "silentBody", so a new alert kind needs both entries. The placeholders must have the same names
// in both languages, since fill() leaves a name it is not given standing in the text.
constexpr Text kTexts[] = {
    {"requestSubject", "{child} asks for more time", "{child} bittet um mehr Zeit"},
    {"requestBody", "{child} asked for more time on {device} at {time}.",
     "{child} hat um {time} auf {device} um mehr Zeit gebeten."},
    {"requestExpires", "The buttons work until {expires}; after that the request has expired.",
     "Die Knöpfe gelten bis {expires}; danach ist die Bitte abgelaufen."},
    {"choice15", "Allow 15 min", "15 Min. erlauben"},
    {"choice30", "Allow 30 min", "30 Min. erlauben"},
    {"choice60", "Allow 1 hour", "1 Stunde erlauben"},
    {"choiceRefuse", "Refuse", "Ablehnen"},
    {"silentSubject", "{device} has stopped reporting", "{device} meldet sich nicht mehr"},
    {"silentBody",
     "{device} ({child}) has not proved a report since {time}, while it should be on. It may be "
     "switched off, offline, or its protection may have been tampered with.",
     "{device} ({child}) hat seit {time} keinen Bericht mehr nachgewiesen, obwohl er an sein "
     "sollte. Er kann ausgeschaltet oder offline sein, oder sein Schutz wurde verändert."},
    {"refusedSubject", "Someone is speaking for {device}", "Jemand spricht für {device}"},
    {"refusedBody",
     "Since {time} the service has refused requests in the name of {device} ({child}) that the "
     "Mac did not sign. Someone else may be trying to speak for it.",
     "Seit {time} hat der Dienst Anfragen im Namen von {device} ({child}) abgelehnt, die der Mac "
     "nicht signiert hat. Jemand anderes versucht vielleicht, für ihn zu sprechen."},
    {"openPage", "Open the parent page", "Elternseite öffnen"},
    {"unsubscribe", "Turn off e-mails of this kind", "E-Mails dieser Art abbestellen"},
    {"footer", "Sent by Tallyguard to the parent of this account.",
     "Von Tallyguard an die Eltern dieses Kontos gesendet."},
    {"confirmTitle", "Confirm your decision", "Entscheidung bestätigen"},
    {"confirmRequest", "{child} asked for more time on {device} at {time}.",
     "{child} hat um {time} auf {device} um mehr Zeit gebeten."},
    {"decidedAllowed", "Decided: allowed, {minutes} min more.",
     "Entschieden: erlaubt, {minutes} Min. mehr."},
    {"decidedRefused", "Decided: refused.", "Entschieden: abgelehnt."},
    {"alreadyDecided", "This request was decided already.",
     "Über diese Bitte wurde schon entschieden."},
    {"expired", "This request has expired.", "Diese Bitte ist abgelaufen."},
    {"invalidLink", "This link is not valid.", "Dieser Link ist ungültig."},
    {"unsubscribeTitle", "Turn off these e-mails?", "Diese E-Mails abbestellen?"},
    {"unsubscribeButton", "Turn off", "Abbestellen"},
    {"unsubscribed", "Done: you will no longer receive these e-mails.",
     "Erledigt: Sie erhalten diese E-Mails nicht mehr."},
    {"weeklySubject", "Your family's week", "Die Woche Ihrer Familie"},
    {"weeklyIntro", "The last seven days, up to {date}:", "Die letzten sieben Tage bis {date}:"},
    {"weeklyChild", "{child} on {device}", "{child} auf {device}"},
    {"weeklyTotal", "Used in all: {time}", "Genutzt insgesamt: {time}"},
    {"weeklyRequests", "Requests for more time: {asked}; allowed {allowed}, refused {refused}.",
     "Bitten um mehr Zeit: {asked}; erlaubt {allowed}, abgelehnt {refused}."},
    {"weeklyBreaks", "Breaks: {breaks}.", "Pausen: {breaks}."},
    {"weeklyBedtime", "Bedtime: {start} to {stop}.", "Schlafenszeit: {start} bis {stop}."},
    {"weeklyHealthy", "The Mac: everything in place.", "Der Mac: alles vorhanden."},
    {"weeklyMissing", "The Mac: parts of the protection missing since {time}.",
     "Der Mac: Teile des Schutzes fehlen seit {time}."},
    {"weeklyRefused", "Requests refused in the Mac's name: {count}.",
     "Im Namen des Macs abgelehnte Anfragen: {count}."},
    {"weeklyLastReport", "Last report: {time}.", "Letzter Bericht: {time}."},
    {"kind.request", "Requests for more time", "Bitten um mehr Zeit"},
    {"kind.silent", "A Mac stopped reporting", "Ein Mac meldet sich nicht mehr"},
    {"kind.refused", "Requests refused in a Mac's name", "Abgelehnte Anfragen im Namen eines Macs"},
    {"kind.weekly", "The weekly summary", "Die Wochenübersicht"},
};

// The path is the last part of the button's link and the minutes are what it grants, 0 meaning
// refusal. The mail shows its buttons in this order.
constexpr RequestChoice kRequestChoices[] = {
    {"15", 15},
    {"30", 30},
    {"60", 60},
    {"refuse", 0},
};

// A new choice needs its own branch here and its own text; without the branch its button would be
// labelled as a refusal.
std::string_view choiceKey(const RequestChoice& choice) {
  if (choice.minutes == 15) return "choice15";
  if (choice.minutes == 30) return "choice30";
  if (choice.minutes == 60) return "choice60";
  return "choiceRefuse";
}

// The text with each "{name}" replaced by its value.
std::string fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  // The values are put in one after another, in the order of the list. A placeholder without a
  // value stays as it is.
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + std::string(name) + "}";
    // The search goes on behind the inserted value, so a child named "{child}" is put in once and
    // does not keep the loop running for ever.
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

std::string base64(std::string_view bytes) {
  // The length that sodium reports includes the terminating NUL: three bytes need 5, of which 4
  // remain after the resize. Empty input needs 1 and ends as an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Base64 in lines of 76 characters, each ended by CR LF.
std::string base64Lines(std::string_view bytes) {
  const std::string encoded = base64(bytes);
  std::string out;
  // The last line gets its CR LF too, however short it is, so the boundary that composeMessage()
  // writes next starts on a line of its own.
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    out += encoded.substr(at, 76);
    out += "\r\n";
  }
  return out;
}

// The header field's value as RFC 2047 encoded words (UTF-8, base64), folded so that no line
// passes 76 characters; a word never splits a character.
std::string encodedWords(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // 45 bytes become 60 base64 characters, and with the 12 of "=?UTF-8?B?" and "?=" a word has
    // 72, within the 75 that RFC 2047 allows. A multiple of three also leaves a full word without
    // padding.
    std::size_t end = std::min(text.size(), at + 45);
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back to that
    // character's first byte. If "ü" fills bytes 44 and 45, the first word ends after 44 bytes and
    // the next one starts with the "ü".
    while (end < text.size() && end > at &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    // A line break followed by a space continues the header field, and readers drop the white
    // space between two neighbouring encoded words, so the text comes back unbroken.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string rfc5322Date(std::int64_t now) {
  // The names are spelled out here because the header needs the English ones, while strftime would
  // follow the process's locale.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

// Takes what follows the last "@". Without one, rfind() gives npos, and npos + 1 wraps to 0, so
// the whole text is returned.
std::string domainOf(const std::string& address) {
  return address.substr(address.rfind('@') + 1);
}

// A device without a time zone has its times shown in UTC.
std::string localTime(std::int64_t at, const std::string& zone) {
  return formatInZone(at, zone.empty() ? "Etc/UTC" : zone, "%Y-%m-%d %H:%M");
}

// The table keeps only the token's digest, so mailToken() digests what a link brings in order to
// find the row. The returned text goes into the links and cannot be had again from mail_tokens. An
// unsubscribe token has no extension; a token for a decision names the one it decides.
std::string newLinkToken(Connection& db, std::int64_t accountId, std::string_view purpose,
                         std::string_view kind, std::optional<std::int64_t> extensionId,
                         std::int64_t expires) {
  const std::string token = newAccessToken();
  db.prepare(
        "INSERT INTO mail_tokens (digest, account_id, purpose, kind, extension_id, expires) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, tokenDigest(token))
      .bind(2, accountId)
      .bind(3, purpose)
      .bind(4, kind)
      .bind(5, extensionId)
      .bind(6, expires)
      .run();
  return token;
}

// The e-mail's HTML around its paragraphs and buttons: one narrow column with inline styles,
// which mail clients keep, and buttons as links large enough for a finger.
struct HtmlButton {
  // Both fields are unescaped text: htmlMail() escapes them for the page, plainMail() writes them
  // as they are.
  std::string label;
  std::string url;
};
// Title, paragraphs, labels and links are escaped here, so callers pass them raw; escaping them
// beforehand would show "&amp;amp;" to the reader. The exception is blocks, which goes in as
// finished HTML and must have had its names and texts escaped by the caller. The language also
// goes in as it is; mailSettingsOf() lets only "en" or "de" through from a stored row.
std::string htmlMail(const std::string& title, const std::vector<std::string>& paragraphs,
                     const std::vector<HtmlButton>& buttons, const std::string& language,
                     const std::string& unsubscribeUrl, const std::string& pageUrl,
                     const std::string& blocks = {}) {
  std::string html =
      "<!DOCTYPE html><html lang=\"" + language +
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>" +
      escapeHtml(title) +
      "</title></head><body style=\"margin:0;padding:0;background:#f4f5f7;\">"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td "
      "align=\"center\" style=\"padding:16px;\"><table role=\"presentation\" width=\"100%\" "
      "cellpadding=\"0\" cellspacing=\"0\" style=\"max-width:480px;background:#ffffff;"
      "border-radius:8px;font-family:Helvetica,Arial,sans-serif;color:#1d2330;\"><tr><td "
      "style=\"padding:20px;\"><h1 style=\"font-size:20px;margin:0 0 12px;\">" +
      escapeHtml(title) + "</h1>";
  for (const auto& paragraph : paragraphs) {
    html += "<p style=\"font-size:16px;line-height:1.4;margin:0 0 12px;\">" +
            escapeHtml(paragraph) + "</p>";
  }
  html += blocks;
  for (const auto& button : buttons) {
    html += "<p style=\"margin:0 0 10px;\"><a href=\"" + escapeHtml(button.url) +
            "\" style=\"display:block;padding:12px 16px;background:#2f6fde;color:#ffffff;"
            "text-decoration:none;border-radius:6px;font-size:16px;text-align:center;\">" +
            escapeHtml(button.label) + "</a></p>";
  }
  html += "<p style=\"font-size:14px;margin:16px 0 0;\"><a href=\"" + escapeHtml(pageUrl) +
          "\" style=\"color:#2f6fde;\">" + escapeHtml(mailText(language, "openPage")) +
          "</a></p><p style=\"font-size:12px;color:#6b7280;margin:16px 0 0;\">" +
          escapeHtml(mailText(language, "footer")) + " <a href=\"" + escapeHtml(unsubscribeUrl) +
          "\" style=\"color:#6b7280;\">" + escapeHtml(mailText(language, "unsubscribe")) +
          "</a></p></td></tr></table></td></tr></table></body></html>\r\n";
  return html;
}

// Says the same as htmlMail() for readers that show no HTML, with each button as a label and its
// link. The line "-- " with its trailing space is the usual mark before a signature, and mail
// programs recognise it only with that space.
std::string plainMail(const std::vector<std::string>& paragraphs,
                      const std::vector<HtmlButton>& buttons, const std::string& language,
                      const std::string& unsubscribeUrl, const std::string& pageUrl) {
  std::string plain;
  for (const auto& paragraph : paragraphs) plain += paragraph + "\r\n\r\n";
  for (const auto& button : buttons) plain += button.label + ": " + button.url + "\r\n";
  if (!buttons.empty()) plain += "\r\n";
  plain += mailText(language, "openPage") + ": " + pageUrl + "\r\n\r\n-- \r\n" +
           mailText(language, "footer") + "\r\n" + mailText(language, "unsubscribe") + ": " +
           unsubscribeUrl + "\r\n";
  return plain;
}

// The address is tested again before each mail because composeMessage() writes it into the To
// field unencoded: a line break in it would start a header field of its own. An unknown account
// and an unfit address both give no recipient.
std::optional<Account> recipientOf(Store& store, std::int64_t accountId) {
  auto account = store.accountById(accountId);
  if (!account || !isPlainAddress(account->email)) return std::nullopt;
  return account;
}

// E-mails of the kind about the subject queued since `since`.
std::int64_t queuedSince(Connection& db, std::string_view kind, std::int64_t subject,
                         std::int64_t since) {
  // The state is not looked at, so queued, sent and failed mails all count. A mail that could not
  // be delivered therefore uses up its place in the window as well.
  return db
      .prepare(
          "SELECT COUNT(*) FROM mail_outbox WHERE kind = ?1 AND subject = ?2 AND created >= ?3")
      .bind(1, kind)
      .bind(2, subject)
      .bind(3, since)
      .first([](Statement& s) { return s.integer(0); })
      .value_or(0);
}

// Whether an e-mail of the kind about the subject may go to the account now, and its settings.
std::optional<MailSettings> mayQueue(Store& store, const MailKind& kind, std::int64_t accountId,
                                     std::int64_t subject, std::int64_t now) {
  // A switched-off kind is refused before anything is counted. The check reserves nothing; the
  // place is taken only when insertOutbox() adds the row, so both must run in the same transaction
  // for the limit to hold against another instance.
  MailSettings settings = mailSettingsOf(store.db(), accountId);
  if (!settings.wants(kind.name)) return std::nullopt;
  // A row exactly one window old still counts. For alerts, with one per four hours, a single row
  // in that time is enough to refuse.
  if (queuedSince(store.db(), kind.name, subject, now - kind.window) >= kind.perWindow) {
    return std::nullopt;
  }
  return settings;
}

// The message is stored complete, so later changes to names, language or settings do not reach a
// mail already queued. The creation time is also written as the next try, which makes the mail due
// at once, with no tries behind it.
void insertOutbox(Connection& db, std::int64_t accountId, std::string_view kind,
                  std::int64_t subject, const std::string& recipient, const std::string& message,
                  std::int64_t now) {
  db.prepare(
        "INSERT INTO mail_outbox (account_id, kind, subject, recipient, message, created, state, "
        "next_try, tries) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'queued', ?6, 0)")
      .bind(1, accountId)
      .bind(2, kind)
      .bind(3, subject)
      .bind(4, recipient)
      .bind(5, message)
      .bind(6, now)
      .run();
}

// The public URL is kept without a slash at its end: this function and the link builders each add
// their own.
std::string pageUrl(const MailOptions& mail) {
  return mail.publicUrl + "/";
}

}  // namespace

bool isPlainAddress(std::string_view address) {
  if (address.empty() || address.size() > 254 || address.find('@') == std::string_view::npos) {
    return false;
  }
  // Refuses what would end or reshape the address inside "To: <...>": spaces, CR, LF and other
  // control characters, angle brackets, quotes, and the separators that could make a list of it.
  // Bytes above 0x7f pass, so addresses with UTF-8 letters are accepted.
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\' || c == ',' ||
           c == ';' || c == '(' || c == ')';
  });
}

// The result is the error text, so an empty optional means success. The file holds the user name
// on its first line and the password on its second; what follows is not read. The options change
// only once everything has passed, so a failure leaves them as they were.
std::optional<std::string> readMailCredentials(const std::string& path, MailOptions& options) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "the SMTP credentials file cannot be read";
  // The mask 077 covers every right of the group and of others: mode 0640 leaves 040 and is
  // refused, 0600 leaves 0. The owner must be the user the process effectively runs as.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return "the SMTP credentials file must belong to this user and be readable by no one else "
           "(chmod 600)";
  }
  std::ifstream file(path);
  if (!file) return "the SMTP credentials file cannot be read";
  std::string username;
  std::string password;
  std::getline(file, username);
  std::getline(file, password);
  for (std::string* line : {&username, &password}) {
    // A file saved with CR LF line ends would otherwise hand over the CR as part of the name or
    // the password.
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  if (username.empty()) return "the SMTP credentials file holds no user name";
  options.username = std::move(username);
  options.password = std::move(password);
  return std::nullopt;
}

std::span<const MailKind> mailKinds() {
  return kMailKinds;
}

// The pointer refers to the static table and stays valid. Callers in this namespace look up
// "request" and "weekly" and use the result without a test for null, so those two names have to
// stay in the table.
const MailKind* mailKind(std::string_view name) {
  const auto found = std::find_if(std::begin(kMailKinds), std::end(kMailKinds),
                                  [name](const MailKind& kind) { return kind.name == name; });
  return found == std::end(kMailKinds) ? nullptr : found;
}

bool isMailLanguage(std::string_view language) {
  return language == "en" || language == "de";
}

bool MailSettings::wants(std::string_view kind) const {
  // Only the kinds switched off are stored, so a kind added to the table later is on for every
  // account until its parent turns it off.
  return std::find(kindsOff.begin(), kindsOff.end(), kind) == kindsOff.end();
}

// An account that never saved settings has no row and gets the defaults of MailSettings. A stored
// language that is not known here falls back to English, so the rest of the code can rely on the
// texts and the HTML language mark fitting together.
MailSettings mailSettingsOf(Connection& db, std::int64_t accountId) {
  MailSettings settings;
  const auto row =
      db.prepare("SELECT language, weekly_day FROM mail_settings WHERE account_id = ?1")
          .bind(1, accountId)
          .first([](Statement& s) { return std::pair(s.text(0), s.integer(1)); });
  if (row) {
    settings.language = isMailLanguage(row->first) ? row->first : "en";
    settings.weeklyDay = row->second;
  }
  settings.kindsOff =
      db.prepare("SELECT kind FROM mail_kinds_off WHERE account_id = ?1 ORDER BY kind")
          .bind(1, accountId)
          .all([](Statement& s) { return s.text(0); });
  return settings;
}

// Writes several statements without opening a transaction, so the caller should run one: a failure
// after the DELETE would otherwise leave kinds switched on that the parent had turned off.
void saveMailSettings(Connection& db, std::int64_t accountId, const MailSettings& settings) {
  db.prepare(
        "INSERT INTO mail_settings (account_id, language, weekly_day) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (account_id) DO UPDATE SET language = excluded.language, "
        "weekly_day = excluded.weekly_day")
      .bind(1, accountId)
      .bind(2, settings.language)
      .bind(3, settings.weeklyDay)
      .run();
  // The list is replaced as a whole, so kinds missing from the new settings are switched on again.
  // Callers must pass the full list and not only what changed.
  db.prepare("DELETE FROM mail_kinds_off WHERE account_id = ?1").bind(1, accountId).run();
  for (const auto& kind : settings.kindsOff) {
    db.prepare("INSERT INTO mail_kinds_off (account_id, kind) VALUES (?1, ?2)")
        .bind(1, accountId)
        .bind(2, kind)
        .run();
  }
}

// Gives at most the 20 newest failures, newest first. A failure without a recorded reason comes
// back with an empty one.
std::vector<OutboxEntry> failedMailOf(Connection& db, std::int64_t accountId, std::int64_t since) {
  return db
      .prepare(
          "SELECT id, kind, created, state, COALESCE(reason, '') FROM mail_outbox "
          "WHERE account_id = ?1 AND state = 'failed' AND created >= ?2 ORDER BY id DESC LIMIT 20")
      .bind(1, accountId)
      .bind(2, since)
      .all([](Statement& s) {
        return OutboxEntry{s.integer(0), s.text(1), s.integer(2), s.text(3), s.text(4)};
      });
}

// The row is returned even when the token has expired or was used. The caller has to compare the
// expiry and the time of use itself, which lets it tell an expired link from an unknown one.
std::optional<MailToken> mailToken(Connection& db, std::string_view token) {
  return db
      .prepare(
          "SELECT account_id, purpose, kind, extension_id, expires, used_at FROM mail_tokens "
          "WHERE digest = ?1")
      .bind(1, tokenDigest(token))
      .first([](Statement& s) {
        return MailToken{s.integer(0),         s.text(1),    s.text(2),
                         s.optionalInteger(3), s.integer(4), s.optionalInteger(5)};
      });
}

// The row stays, with its time of use, so that a second click on the link still finds it. A token
// that is not in the table changes nothing.
void markMailTokenUsed(Connection& db, std::string_view token, std::int64_t now) {
  db.prepare("UPDATE mail_tokens SET used_at = ?2 WHERE digest = ?1")
      .bind(1, tokenDigest(token))
      .bind(2, now)
      .run();
}

// A second decision on the same extension overwrites the minutes of the first, so there is one row
// for each extension.
void setExtensionMinutes(Connection& db, std::int64_t extensionId, std::int64_t minutes) {
  db.prepare(
        "INSERT INTO extension_minutes (extension_id, minutes) VALUES (?1, ?2) "
        "ON CONFLICT (extension_id) DO UPDATE SET minutes = excluded.minutes")
      .bind(1, extensionId)
      .bind(2, minutes)
      .run();
}

std::optional<std::int64_t> extensionMinutes(Connection& db, std::int64_t extensionId) {
  return db.prepare("SELECT minutes FROM extension_minutes WHERE extension_id = ?1")
      .bind(1, extensionId)
      .first([](Statement& s) { return s.optionalInteger(0); })
      .value_or(std::nullopt);
}

std::span<const RequestChoice> requestChoices() {
  return kRequestChoices;
}

// Returns false without writing anything when mail is not set up, the account has no usable
// address, the kind is switched off or the limit is reached. The tokens are made only after those
// checks, so a refused mail leaves no token rows behind. The caller supplies the transaction.
bool queueRequestMail(Store& store, const MailOptions* mail, const Device& device,
                      std::int64_t extensionId, std::int64_t now, std::int64_t expires) {
  if (mail == nullptr) return false;
  const MailKind& kind = *mailKind("request");
  const auto account = recipientOf(store, device.accountId);
  if (!account) return false;
  // The limit goes by child and not by device: a child who asks twice on one Mac and once on
  // another has used up the three mails of the hour.
  const auto settings = mayQueue(store, kind, account->id, device.childId, now);
  if (!settings) return false;
  const std::string& language = settings->language;
  Connection& db = store.db();
  // All four buttons carry this one token and differ only in the last part of the link, so a use
  // recorded for one button counts for the others too. It runs out together with the request.
  const std::string decide =
      newLinkToken(db, account->id, "decide", kind.name, extensionId, expires);
  const std::string unsubscribe = newLinkToken(db, account->id, "unsubscribe", kind.name,
                                               std::nullopt, now + kUnsubscribeLifetime);
  const std::string unsubscribeUrl = mail->publicUrl + "/mail/unsubscribe/" + unsubscribe;
  // Names are cleaned before they enter the texts, so that a line break in one cannot start a line
  // of its own in the plain part.
  const std::string child = plainName(device.childName);
  const std::string name = plainName(device.name);
  std::vector<HtmlButton> buttons;
  for (const auto& choice : kRequestChoices) {
    buttons.push_back(
        {mailText(language, choiceKey(choice)),
         mail->publicUrl + "/mail/decide/" + decide + "/" + std::string(choice.path)});
  }
  const std::vector<std::string> paragraphs = {
      fill(mailText(language, "requestBody"),
           {{"child", child}, {"device", name}, {"time", localTime(now, device.timezone)}}),
      fill(mailText(language, "requestExpires"),
           {{"expires", localTime(expires, device.timezone)}}),
  };
  MailContent content;
  content.subject = fill(mailText(language, "requestSubject"), {{"child", child}});
  content.plain = plainMail(paragraphs, buttons, language, unsubscribeUrl, pageUrl(*mail));
  content.html =
      htmlMail(content.subject, paragraphs, buttons, language, unsubscribeUrl, pageUrl(*mail));
  insertOutbox(db, account->id, kind.name, device.childId, account->email,
               composeMessage(*mail, account->email, content, now, unsubscribeUrl), now);
  return true;
}

// Serves the alert kinds whose texts take the child, the device and a time; an unknown kind gives
// false. The limit goes by device, so two silent Macs of one child each get their alert. "since"
// is only shown in the text and plays no part in the limit, which is counted back from now.
bool queueDeviceAlert(Store& store, const MailOptions* mail, std::string_view kindName,
                      const Device& device, std::int64_t since, std::int64_t now) {
  const MailKind* kind = mailKind(kindName);
  if (mail == nullptr || kind == nullptr) return false;
  const auto account = recipientOf(store, device.accountId);
  if (!account) return false;
  const auto settings = mayQueue(store, *kind, account->id, device.id, now);
  if (!settings) return false;
  const std::string& language = settings->language;
  const std::string unsubscribe = newLinkToken(store.db(), account->id, "unsubscribe", kind->name,
                                               std::nullopt, now + kUnsubscribeLifetime);
  const std::string unsubscribeUrl = mail->publicUrl + "/mail/unsubscribe/" + unsubscribe;
  const std::string key(kindName);
  const std::string name = plainName(device.name);
  const std::vector<std::string> paragraphs = {
      fill(mailText(language, key + "Body"), {{"child", plainName(device.childName)},
                                              {"device", name},
                                              {"time", localTime(since, device.timezone)}}),
  };
  MailContent content;
  content.subject = fill(mailText(language, key + "Subject"), {{"device", name}});
  content.plain = plainMail(paragraphs, {}, language, unsubscribeUrl, pageUrl(*mail));
  content.html =
      htmlMail(content.subject, paragraphs, {}, language, unsubscribeUrl, pageUrl(*mail));
  insertOutbox(store.db(), account->id, kind->name, device.id, account->email,
               composeMessage(*mail, account->email, content, now, unsubscribeUrl), now);
  return true;
}

// Builds the whole message with CR LF line ends, ready to be stored. The subject is encoded here,
// and both bodies go out as base64, so umlauts and long lines in them need no care from the
// callers. The sender, the recipient and the unsubscribe link enter the header as they are and
// must hold no line breaks.
std::string composeMessage(const MailOptions& mail, const std::string& recipient,
                           const MailContent& content, std::int64_t now,
                           const std::string& unsubscribeUrl) {
  // The boundary cannot turn up inside a part: base64 bodies contain neither "-" nor "_", and this
  // one has both in its delimiter lines.
  const std::string boundary = "=_tg_" + newAccessToken().substr(0, 32);
  std::string m;
  m += "Date: " + rfc5322Date(now) + "\r\n";
  m += "From: Tallyguard <" + mail.from + ">\r\n";
  m += "To: <" + recipient + ">\r\n";
  m += "Subject: " + encodedWords(content.subject) + "\r\n";
  m += "Message-ID: <" + newAccessToken().substr(0, 40) + "@" + domainOf(mail.from) + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  // These two fields together let a mail program offer its own unsubscribe button, which sends a
  // POST to the link without opening a page. The link must therefore work without a login, by its
  // token alone.
  m += "List-Unsubscribe: <" + unsubscribeUrl + ">\r\n";
  m += "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  // In multipart/alternative the last part a reader can show is the preferred one, so the plain
  // text comes first and the HTML after it.
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += base64Lines(content.plain);
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += base64Lines(content.html);
  m += "--" + boundary + "--\r\n";
  return m;
}

// Both kinds of quotes are escaped as well, because the results also stand inside attributes such
// as href. Going character by character, it never escapes its own output: "<" becomes "&lt;" and
// not "&amp;lt;".
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each control character becomes one space, so the length stays the same. Bytes from 0x80 up are
// left alone, which keeps UTF-8 names whole. This does not escape HTML; that is still left to
// escapeHtml().
std::string plainName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// Any language other than "de" gets the English text. An unknown key is returned as the text, so a
// typing error in a key shows up in the mail and does not stop it.
std::string mailText(std::string_view language, std::string_view key) {
  for (const Text& text : kTexts) {
    if (text.key == key) return std::string(language == "de" ? text.de : text.en);
  }
  return std::string(key);
}

namespace {

// Whether the minute of the day lies in the window [start, stop), which may wrap past midnight.
bool inWindow(std::int64_t minute, std::optional<std::int64_t> start,
              std::optional<std::int64_t> stop) {
  // With 21:00 to 07:00, that is 1260 to 420, the window wraps: 23:00 (1380) is inside by the
  // first test, 06:59 (419) by the second, and 07:00 itself is outside. Equal ends mean no window,
  // not a whole day.
  if (!start || !stop || *start == *stop) return false;
  return *start < *stop ? minute >= *start && minute < *stop : minute >= *start || minute < *stop;
}

std::int64_t minuteOfDay(std::int64_t at, const std::string& zone) {
  // Both fields always have two digits, which is what the fixed cuts rely on: "2135" gives 21 * 60
  // + 35 = 1295.
  const std::string hhmm = formatInZone(at, zone.empty() ? "Etc/UTC" : zone, "%H%M");
  return std::stoll(hhmm.substr(0, 2)) * 60 + std::stoll(hhmm.substr(2, 2));
}

}  // namespace

// Looks for Macs with a key, watched and active, whose last report is at least kSilentAfter but
// less than a day old. An alert queued since that report rules the Mac out, so one silence brings
// one mail, however often the sweep runs. A Mac that reports again and then falls silent can bring
// another, once the kind's own window allows it.
int queueSilentAlerts(Database& database, const MailOptions& mail, std::int64_t now) {
  // The candidates are read under a lease that ends with the block, so the loop does not hold one
  // connection while it asks for the next.
  std::vector<std::int64_t> candidates;
  {
    const ConnectionLease lease = database.acquire();
    candidates =
        lease.connection()
            .prepare(
                "SELECT d.id FROM devices d JOIN device_keys k ON k.device_id = d.id "
                "WHERE d.monitor_active = 1 AND d.device_active = 1 AND d.last_report IS NOT NULL "
                "AND d.last_report <= ?1 AND d.last_report > ?2 AND NOT EXISTS (SELECT 1 FROM "
                "mail_outbox o WHERE o.kind = 'silent' AND o.subject = d.id AND o.created >= "
                "d.last_report) ORDER BY d.id")
            .bind(1, now - kSilentAfter)
            .bind(2, now - 86400)
            .all([](Statement& s) { return s.integer(0); });
  }
  int queued = 0;
  for (const std::int64_t id : candidates) {
    try {
      const ConnectionLease lease = database.acquire();
      Store store(lease.connection());
      // Each Mac has its own transaction, so a conflict over one leaves the alerts already queued
      // for others in place. The device is read again inside it, because its row may have changed
      // since the list was made.
      Transaction transaction(lease.connection());
      const auto device = store.deviceById(id);
      if (!device || !device->lastReport) continue;
      // A Mac that went quiet at its bedtime was switched off as it should be.
      if (inWindow(minuteOfDay(*device->lastReport, device->timezone), device->screenOffStart,
                   device->screenOffStop)) {
        continue;
      }
      if (queueDeviceAlert(store, &mail, "silent", *device, *device->lastReport, now)) ++queued;
      transaction.commit();
    } catch (const StoreConflict&) {
      // Another instance queued it meanwhile, or the Mac reported: the next sweep looks again.
    }
  }
  return queued;
}

namespace {

std::string durationText(std::int64_t seconds) {
  // Seconds are cut off, not rounded: 59 seconds show as "0 min", and 7500 seconds are 125
  // minutes, "2 h 5 min".
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

std::string clockText(std::int64_t minutes) {
  char buffer[8];
  // The hour wraps at 24, so a bedtime ending at minute 1440 reads "00:00"; 1290 reads "21:30".
  std::snprintf(buffer, sizeof buffer, "%02d:%02d", static_cast<int>(minutes / 60 % 24),
                static_cast<int>(minutes % 60));
  return buffer;
}

// One Mac's week: paragraphs for both parts and the bar chart of its days, as a table with
// coloured cells (mail clients render tables and cell colours; no images, no style sheets).
struct WeekOfDevice {
  // Unescaped text for both parts; queueWeekly() escapes each line when it puts it into the HTML.
  std::vector<std::string> lines;
  // Finished HTML whose labels are already escaped, so it goes into the mail as it is.
  std::string chartHtml;
  std::string chartPlain;
};

// Reads the store only, and queues nothing. The days follow the device's own time zone, so two
// Macs of one family may differ in where a day begins.
WeekOfDevice weekOf(Store& store, const Device& d, const std::string& language, std::int64_t now) {
  WeekOfDevice week;
  const std::string zone = d.timezone.empty() ? "Etc/UTC" : d.timezone;
  // The seven local days up to today, with what the reports counted (today from the device).
  std::vector<std::pair<std::int64_t, std::int64_t>> days;  // noon of the day, used seconds
  const auto stored = store.usageDaysOf(d.id, localDay(now - 6 * 86400, zone));
  // Starts at 1 and not 0, because the bars are divided by it: a week without any use would
  // otherwise divide by zero.
  std::int64_t longest = 1;
  std::int64_t total = 0;
  for (int back = 6; back >= 0; --back) {
    const std::int64_t at = now - back * 86400;
    const std::string day = localDay(at, zone);
    // A day without a stored row keeps its 0 and still gets a line, so the chart always has seven.
    std::int64_t used = 0;
    for (const auto& u : stored) {
      if (u.day == day) used = u.usedSeconds;
    }
    // The count on the device's own row wins over the stored one for the day it names.
    if (day == d.usage.day) used = d.usage.dayUsedSeconds;
    days.emplace_back(at, used);
    longest = std::max(longest, used);
    total += used;
  }
  week.chartHtml =
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"margin:0 0 12px;font-size:14px;\">";
  for (const auto& [at, used] : days) {
    const std::string label = formatInZone(at, zone, language == "de" ? "%d.%m." : "%a %d");
    // Bars are measured against the longest day, not against 24 hours: with 4 hours as the
    // longest, a day of 3 hours gives 10800 * 100 / 14400 = 75.
    const int percent = static_cast<int>(used * 100 / longest);
    week.chartHtml += "<tr><td width=\"64\" style=\"padding:2px 8px 2px 0;white-space:nowrap;\">" +
                      escapeHtml(label) +
                      "</td><td style=\"padding:2px 0;\"><table role=\"presentation\" "
                      "width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>";
    // A cell of zero width is left out, and so is the empty cell beside a full bar; otherwise that
    // one fills the rest of the row.
    if (percent > 0) {
      week.chartHtml += "<td width=\"" + std::to_string(percent) +
                        "%\" bgcolor=\"#2f6fde\" style=\"height:14px;border-radius:3px;\"></td>";
    }
    if (percent < 100) week.chartHtml += "<td></td>";
    week.chartHtml +=
        "</tr></table></td><td width=\"90\" align=\"right\" "
        "style=\"padding:2px 0 2px 8px;white-space:nowrap;\">" +
        escapeHtml(durationText(used)) + "</td></tr>";
    // One mark stands for 5 percent, so the longest day has 20 marks and a day at 75 percent has
    // 15.
    week.chartPlain += label + "  " + std::string(static_cast<std::size_t>(percent / 5), '#') +
                       " " + durationText(used) + "\r\n";
  }
  week.chartHtml += "</table>";

  week.lines.push_back(fill(mailText(language, "weeklyTotal"), {{"time", durationText(total)}}));
  std::int64_t asked = 0;
  std::int64_t allowed = 0;
  std::int64_t refused = 0;
  for (const auto& e : store.extensionsOf(d.accountId, now - 7 * 86400)) {
    // The store gives the extensions of the whole account, so those of the other Macs are passed
    // over here.
    if (e.deviceId != d.id) continue;
    ++asked;
    // Requests in any other state count only as asked, so allowed and refused together may come to
    // less than asked.
    if (e.state == "AL") ++allowed;
    if (e.state == "RE") ++refused;
  }
  week.lines.push_back(
      fill(mailText(language, "weeklyRequests"), {{"asked", std::to_string(asked)},
                                                  {"allowed", std::to_string(allowed)},
                                                  {"refused", std::to_string(refused)}}));
  week.lines.push_back(
      fill(mailText(language, "weeklyBreaks"),
           {{"breaks", std::to_string(store.breaksOf(d.id, now - 7 * 86400).size())}}));
  if (d.screenOffStart && d.screenOffStop) {
    week.lines.push_back(
        fill(mailText(language, "weeklyBedtime"),
             {{"start", clockText(*d.screenOffStart)}, {"stop", clockText(*d.screenOffStop)}}));
  }
  if (d.permissionStatus == 0) {
    week.lines.push_back(mailText(language, "weeklyHealthy"));
  } else {
    const auto changes = store.healthChangesOf(d.id, 1);
    // Without a recorded change there is no start to name, and the present time is shown in its
    // place.
    const std::int64_t since = changes.empty() ? now : changes.front().at;
    week.lines.push_back(
        fill(mailText(language, "weeklyMissing"), {{"time", localTime(since, zone)}}));
  }
  std::int64_t refusedRequests = 0;
  for (const auto& count : store.refusalsOf(d.id)) {
    // One entry may stand for several refusals, so the counts are added up, not the entries. With
    // none in the week the line is left out altogether.
    if (count.at >= now - 7 * 86400) refusedRequests += count.count;
  }
  if (refusedRequests > 0) {
    week.lines.push_back(
        fill(mailText(language, "weeklyRefused"), {{"count", std::to_string(refusedRequests)}}));
  }
  if (d.lastReport) {
    week.lines.push_back(
        fill(mailText(language, "weeklyLastReport"), {{"time", localTime(*d.lastReport, zone)}}));
  }
  return week;
}

// Writes one mail for the account with a section for each of its Macs. The account is its own
// subject here, so the limit is one mail per account however many Macs it has. An account without
// Macs gets none, and that is settled before the token is stored.
bool queueWeekly(Store& store, const MailOptions& mail, std::int64_t accountId, std::int64_t now) {
  const MailKind& kind = *mailKind("weekly");
  const auto account = recipientOf(store, accountId);
  if (!account) return false;
  const auto settings = mayQueue(store, kind, accountId, accountId, now);
  if (!settings) return false;
  const auto devices = store.devicesOf(accountId);
  if (devices.empty()) return false;
  const std::string& language = settings->language;
  // The date in the opening line follows the first device's zone, while each Mac's section uses
  // its own.
  const std::string zone = devices.front().timezone.empty() ? "Etc/UTC" : devices.front().timezone;
  const std::string unsubscribe = newLinkToken(store.db(), accountId, "unsubscribe", kind.name,
                                               std::nullopt, now + kUnsubscribeLifetime);
  const std::string unsubscribeUrl = mail.publicUrl + "/mail/unsubscribe/" + unsubscribe;
  const std::string intro =
      fill(mailText(language, "weeklyIntro"), {{"date", formatInZone(now, zone, "%Y-%m-%d")}});
  std::string blocks;
  std::vector<std::string> plainParagraphs = {intro};
  for (const Device& d : devices) {
    const WeekOfDevice week = weekOf(store, d, language, now);
    const std::string heading =
        fill(mailText(language, "weeklyChild"),
             {{"child", plainName(d.childName)}, {"device", plainName(d.name)}});
    // This text reaches htmlMail() as its raw blocks, so the heading and lines, which contain
    // names, must be escaped here.
    blocks += "<h2 style=\"font-size:17px;margin:16px 0 8px;\">" + escapeHtml(heading) + "</h2>" +
              week.chartHtml;
    std::string plain = heading + "\r\n" + week.chartPlain;
    for (const auto& line : week.lines) {
      blocks += "<p style=\"font-size:15px;line-height:1.4;margin:0 0 6px;\">" + escapeHtml(line) +
                "</p>";
      plain += line + "\r\n";
    }
    plainParagraphs.push_back(plain);
  }
  MailContent content;
  content.subject = mailText(language, "weeklySubject");
  content.plain = plainMail(plainParagraphs, {}, language, unsubscribeUrl, pageUrl(mail));
  // Only the opening line goes in as a paragraph, since the sections already stand in the blocks;
  // the plain part carries them all as paragraphs.
  content.html =
      htmlMail(content.subject, {intro}, {}, language, unsubscribeUrl, pageUrl(mail), blocks);
  insertOutbox(store.db(), accountId, kind.name, accountId, account->email,
               composeMessage(mail, account->email, content, now, unsubscribeUrl), now);
  return true;
}

}  // namespace

// Meant to be run again and again: the query drops accounts without Macs, with the summary
// switched off or with a recent one, and the loop keeps those whose local evening it is.
// queueWeekly() then checks the switch and the limit once more inside the transaction, because
// another instance may have been quicker.
int queueWeeklySummaries(Database& database, const MailOptions& mail, std::int64_t now) {
  struct Candidate {
    std::int64_t accountId;
    std::string zone;
    std::int64_t weeklyDay;
  };
  std::vector<Candidate> candidates;
  {
    const ConnectionLease lease = database.acquire();
    candidates =
        lease.connection()
            .prepare(
                "SELECT a.id, (SELECT timezone FROM devices WHERE account_id = a.id ORDER BY id "
                "LIMIT 1), COALESCE((SELECT weekly_day FROM mail_settings WHERE account_id = "
                "a.id), 0) FROM accounts a WHERE EXISTS (SELECT 1 FROM devices WHERE account_id "
                "= a.id) AND NOT EXISTS (SELECT 1 FROM mail_kinds_off WHERE account_id = a.id "
                "AND kind = 'weekly') AND NOT EXISTS (SELECT 1 FROM mail_outbox o WHERE o.kind "
                "= 'weekly' AND o.subject = a.id AND o.created >= ?1) ORDER BY a.id")
            .bind(1, now - mailKind("weekly")->window)
            .all([](Statement& s) {
              return Candidate{s.integer(0), s.text(1), s.integer(2)};
            });
  }
  int queued = 0;
  for (const Candidate& c : candidates) {
    const std::string zone = c.zone.empty() ? "Etc/UTC" : c.zone;
    // On Sunday at 18:30 this gives "018": weekday 0 and hour 18. The mail can go from 18:00 until
    // local midnight; after that the weekday no longer fits, and the account waits for the next
    // week. Without saved settings the day is 0, Sunday.
    const std::string local = formatInZone(now, zone, "%w%H");  // weekday 0-6, hour
    if (std::stoll(local.substr(0, 1)) != c.weeklyDay || std::stoll(local.substr(1)) < 18) continue;
    try {
      const ConnectionLease lease = database.acquire();
      Store store(lease.connection());
      Transaction transaction(lease.connection());
      if (queueWeekly(store, mail, c.accountId, now)) ++queued;
      transaction.commit();
    } catch (const StoreConflict&) {
      // Another instance queued it meanwhile: the next sweep sees its row.
    }
  }
  return queued;
}

void forgetOldMail(Database& database, std::int64_t now) {
  const ConnectionLease lease = database.acquire();
  Connection& db = lease.connection();
  Transaction transaction(db, Isolation::RowLocks);
  // Queued mail is kept however old it is. The 30 days must stay longer than the longest window in
  // kMailKinds, now six days, because queuedSince() counts these rows and would allow mails too
  // early without them.
  db.prepare("DELETE FROM mail_outbox WHERE state <> 'queued' AND created < ?1")
      .bind(1, now - 30 * 86400)
      .run();
  // Tokens outlive their expiry by a day, so that a link opened shortly afterwards can still be
  // told apart from one that never existed.
  db.prepare("DELETE FROM mail_tokens WHERE expires < ?1").bind(1, now - 86400).run();
  transaction.commit();
}

}  // namespace tg::service
