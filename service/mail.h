// E-mail to the parent: the kinds of e-mail and their limits, the messages (plain text and
// HTML, English or German), the outbox they wait in and the tokens of their links. A message is
// queued in the transaction of the event that causes it, so that it is sent exactly when the
// event happened; the sender (mail_sender.h) delivers it later.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/database.h"
#include "service/store.h"

namespace tg::service {

// Where e-mail goes out. Without these the service queues no e-mail at all.
struct MailOptions {
  std::string smtpUrl;   // "smtps://host[:port]" (TLS from the start) or "smtp://host[:port]"
                         // (STARTTLS, required)
  std::string from;      // the sender's address
  std::string username;  // from the credentials file; empty: no login
  std::string password;
  std::string caFile;     // further CA certificates the SMTP server's may chain to; empty: none
  std::string publicUrl;  // where parents reach this service: the base of the e-mails' links
};

// Reads "username" and "password" (the first two lines) of the SMTP credentials file into the
// options. The file must belong to this process's user and be readable by no one else. Or why
// it cannot be used; the message never holds what the file holds.
[[nodiscard]] std::optional<std::string> readMailCredentials(const std::string& path,
                                                             MailOptions& options);

// One kind of e-mail: its name (settings, outbox, unsubscribe links) and its limit: at most
// `perWindow` e-mails of the kind about one subject (a child, a Mac) within `window` seconds.
struct MailKind {
  std::string_view name;
  std::int64_t window;
  std::int64_t perWindow;
};

// Every kind, one row each.
[[nodiscard]] std::span<const MailKind> mailKinds();
[[nodiscard]] const MailKind* mailKind(std::string_view name);

// The languages an e-mail is written in; the first is the default.
[[nodiscard]] bool isMailLanguage(std::string_view language);

// An account's e-mail settings.
struct MailSettings {
  std::string language = "en";
  std::int64_t weeklyDay = 0;  // 0 Sunday .. 6 Saturday
  std::vector<std::string> kindsOff;
  [[nodiscard]] bool wants(std::string_view kind) const;
};

[[nodiscard]] MailSettings mailSettingsOf(Connection& db, std::int64_t accountId);
void saveMailSettings(Connection& db, std::int64_t accountId, const MailSettings& settings);

// A message in the outbox, as the parent page lists those given up.
struct OutboxEntry {
  std::int64_t id = 0;
  std::string kind;
  std::int64_t created = 0;
  std::string state;  // "queued", "sent", "failed"
  std::string reason;
};
[[nodiscard]] std::vector<OutboxEntry> failedMailOf(Connection& db, std::int64_t accountId,
                                                    std::int64_t since);

// What a link's token was made for.
struct MailToken {
  std::int64_t accountId = 0;
  std::string purpose;  // "decide", "unsubscribe"
  std::string kind;
  std::optional<std::int64_t> extensionId;
  std::int64_t expires = 0;
  std::optional<std::int64_t> usedAt;
};
// The token's record (looked up by its digest), or absent for a token never made.
[[nodiscard]] std::optional<MailToken> mailToken(Connection& db, std::string_view token);
void markMailTokenUsed(Connection& db, std::string_view token, std::int64_t now);

// The minutes a decision by e-mail allowed, kept with the request.
void setExtensionMinutes(Connection& db, std::int64_t extensionId, std::int64_t minutes);
[[nodiscard]] std::optional<std::int64_t> extensionMinutes(Connection& db,
                                                           std::int64_t extensionId);

// The choices of a request's e-mail: the last part of the decision link, and the minutes it
// allows (0: refuse).
struct RequestChoice {
  std::string_view path;
  std::int64_t minutes;
};
[[nodiscard]] std::span<const RequestChoice> requestChoices();

// Queues the e-mail telling the parent of a child's request for more time, in the caller's
// transaction: nothing when mail is not configured, the parent turned requests off, or the
// child's requests reached their limit. True when queued.
bool queueRequestMail(Store& store, const MailOptions* mail, const Device& device,
                      std::int64_t extensionId, std::int64_t now, std::int64_t expires);

// Queues an alert about the Mac of the kind ("silent", "refused"), in the caller's transaction,
// with the same conditions. `since`: when the Mac fell silent or was first spoken for.
bool queueDeviceAlert(Store& store, const MailOptions* mail, std::string_view kind,
                      const Device& device, std::int64_t since, std::int64_t now);

// A Mac with a bound key reports only through signed requests, so its silence is its own: one
// that has not reported for this long while monitoring is on, outside its bedtime, has fallen
// silent.
inline constexpr std::int64_t kSilentAfter = 15 * 60;

// Queues the alert of each Mac that fell silent since its last report (once per silence, within
// the kind's limit), each in a transaction of its own; Macs silent for over a day are old news.
// Returns how many were queued. Throws StoreUnavailable when the store cannot be reached.
int queueSilentAlerts(Database& database, const MailOptions& mail, std::int64_t now);

// Queues each account's weekly e-mail that is due: on the parent's chosen weekday from 18:00 in
// the family's time zone (its first Mac's), once that week. Each account in a transaction of its
// own. Returns how many were queued.
int queueWeeklySummaries(Database& database, const MailOptions& mail, std::int64_t now);

// Forgets the e-mails sent or given up more than 30 days ago and the links' tokens a day after
// they expired: nothing of them is shown or counted any more.
void forgetOldMail(Database& database, std::int64_t now);

// The parts of a message, before they are put together.
struct MailContent {
  std::string subject;
  std::string plain;
  std::string html;
};
// The whole RFC 5322 message: header fields (Date, Message-ID, an encoded Subject,
// List-Unsubscribe with its one-click field) and a multipart/alternative body of a plain-text
// and an HTML part, each UTF-8 in base64. Nothing of the content can add a header field.
[[nodiscard]] std::string composeMessage(const MailOptions& mail, const std::string& recipient,
                                         const MailContent& content, std::int64_t now,
                                         const std::string& unsubscribeUrl);

// An address that can stand between angle brackets in a header field and an SMTP command.
[[nodiscard]] bool isPlainAddress(std::string_view address);

// Text for HTML: the five characters of markup escaped.
[[nodiscard]] std::string escapeHtml(std::string_view text);
// A name fit for a line of text: control characters (CR and LF among them) become spaces.
[[nodiscard]] std::string plainName(std::string_view name);

// The e-mail's texts by key in the language ("decidedAllowed", ...), for the pages of the
// links too.
[[nodiscard]] std::string mailText(std::string_view language, std::string_view key);

}  // namespace tg::service
