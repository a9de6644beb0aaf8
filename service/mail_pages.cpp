/*
 * Turns a path under /mail/ into an HTML reply. handle() cuts the path into parts, checks the
 * token's form and passes it to decide() or unsubscribe(). Both follow one course: open a
 * transaction on the locked store, look up the token, take the language from its account, check
 * the expiry, then either show the button or, on POST, write the change and commit. The returns
 * ahead of the commit also come ahead of the writes, so a link that is turned down leaves no
 * half-made change.
 */
#include "service/mail_pages.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/time_zone.h"
#include "common/usage_rules.h"
#include "common/week_rules.h"
#include "service/mail.h"

namespace tg::service {

namespace {

// A page of one message and at most one button (a form that POSTs to the page's own path). The
// page's style sheet is the parent page's; nothing inline, as the pages' security policy wants.
Reply page(int status, const std::string& language, const std::string& title,
           const std::vector<std::string>& paragraphs, const std::string& button = {}) {
  // Title, paragraphs and button label are escaped here, so callers pass plain text, the names of
  // children and Macs included; text escaped earlier would show its entities on the page. The
  // language goes in as it is and has to be a plain code such as "en".
  std::string html = "<!DOCTYPE html><html lang=\"" + language +
                     "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width, initial-scale=1\"><title>" +
                     escapeHtml(title) +
                     "</title><link rel=\"stylesheet\" href=\"/parent.css\"></head><body "
                     "class=\"mail-page\"><main><h1 id=\"mail-title\">" +
                     escapeHtml(title) + "</h1>";
  for (const auto& paragraph : paragraphs) {
    html += "<p class=\"mail-text\">" + escapeHtml(paragraph) + "</p>";
  }
  if (!button.empty()) {
    // With no action attribute the form posts to the URL the page was opened with, so the token
    // and the choice come back in the path and need no hidden fields.
    html += "<form method=\"post\"><button type=\"submit\" class=\"primary\" id=\"mail-confirm\">" +
            escapeHtml(button) + "</button></form>";
  }
  html += "</main></body></html>\n";
  Reply reply;
  reply.status = status;
  reply.body = std::move(html);
  reply.contentType = "text/html; charset=utf-8";
  reply.outcome = status < 400 ? "success" : "failure: " + title;
  return reply;
}

// A malformed path, an unknown token and a token of the other purpose get the same 404, so the
// answer does not tell which it was. Callers pass "en" as long as the account, and with it the
// language, is unknown.
Reply invalid(const std::string& language) {
  return page(404, language, mailText(language, "invalidLink"), {});
}

// The search resumes behind the inserted value, so a value that itself contains the placeholder is
// not filled again and the loop ends.
std::string fillOne(std::string text, std::string_view name, const std::string& value) {
  const std::string placeholder = "{" + std::string(name) + "}";
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::string decidedText(const std::string& language, const std::string& state,
                        std::optional<std::int64_t> minutes) {
  if (state == "RE") return mailText(language, "decidedRefused");
  return fillOne(mailText(language, "decidedAllowed"), "minutes",
                 minutes ? std::to_string(*minutes) : std::string("5"));
}

// The path's parts after "/mail/".
std::vector<std::string_view> partsOf(std::string_view path) {
  // The path must begin with "/mail/", since remove_prefix(6) on a shorter view is undefined.
  // "/mail/unsubscribe/T" gives "unsubscribe" and "T"; a trailing slash adds an empty third part,
  // which handle() turns down. The parts are views into the caller's path and must not outlive it.
  std::vector<std::string_view> parts;
  path.remove_prefix(6);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// A token is 64 hex digits: anything else is not looked up.
bool looksLikeToken(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Reply MailPages::handle(std::string_view method, std::string_view path) {
  const bool post = method == "POST";
  const auto parts = partsOf(path);
  if (parts.size() == 3 && parts[0] == "decide" && looksLikeToken(parts[1])) {
    return decide(post, parts[1], parts[2]);
  }
  if (parts.size() == 2 && parts[0] == "unsubscribe" && looksLikeToken(parts[1])) {
    return unsubscribe(post, parts[1]);
  }
  return invalid("en");
}

Reply MailPages::decide(bool post, std::string_view token, std::string_view choicePath) {
  const auto choices = requestChoices();
  const auto choice = std::find_if(choices.begin(), choices.end(),
                                   [&](const RequestChoice& c) { return c.path == choicePath; });
  // Reading the state and writing the decision share this transaction; split up, two clicks on the
  // same e-mail could both find the request open.
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto found = mailToken(store->db(), token);
  if (!found || found->purpose != "decide" || !found->extensionId || choice == choices.end()) {
    return invalid("en");
  }
  const std::string language = mailSettingsOf(store->db(), found->accountId).language;
  const auto extension = store->extensionById(*found->extensionId);
  const auto device = extension ? store->deviceById(extension->deviceId) : std::nullopt;
  // The token is bound to the account and the request: a request of another account's Mac (or
  // one gone with its Mac) is no request of this link.
  if (!device || device->accountId != found->accountId) return invalid(language);
  const std::string title = mailText(language, "confirmTitle");
  const std::string asked = fillOne(
      fillOne(fillOne(mailText(language, "confirmRequest"), "child", plainName(device->childName)),
              "device", plainName(device->name)),
      "time",
      formatInZone(extension->created, device->timezone.empty() ? "Etc/UTC" : device->timezone,
                   "%Y-%m-%d %H:%M"));
  // Tested ahead of the expiry, so a link opened late still tells how the request was decided.
  // Either sign is enough: the request has left "RQ", or this token was used.
  if (extension->state != "RQ" || found->usedAt) {
    return page(409, language, mailText(language, "alreadyDecided"),
                {asked, decidedText(language, extension->state,
                                    extensionMinutes(store->db(), extension->id))});
  }
  const std::int64_t now = core_.now();
  if (now >= found->expires) return page(410, language, mailText(language, "expired"), {asked});
  // Minutes other than 0, 15 and 30 fall through to the label for 60, so a new row in
  // requestChoices() needs its own case here.
  const std::string label = mailText(language, choice->minutes == 0    ? "choiceRefuse"
                                               : choice->minutes == 15 ? "choice15"
                                               : choice->minutes == 30 ? "choice30"
                                                                       : "choice60");
  if (!post) return page(200, language, title, {asked}, label);
  const std::string state = choice->minutes == 0 ? "RE" : "AL";
  // State, minutes, bonus and the token's used mark belong to one commit: a failure between them
  // must not leave a request allowed without its bonus.
  store->setExtensionState(extension->id, state);
  if (choice->minutes > 0) {
    setExtensionMinutes(store->db(), extension->id, choice->minutes);
    // The minutes are bonus time of the child's day, as the page's bonus buttons give it: the
    // Mac's next answer brings the day's allowance with them.
    Device d = *device;
    store->giveBonus(d, now, choice->minutes);
  }
  markMailTokenUsed(store->db(), token, now);
  transaction.commit();
  return page(200, language, decidedText(language, state, choice->minutes), {asked});
}

Reply MailPages::unsubscribe(bool post, std::string_view token) {
  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const auto found = mailToken(store->db(), token);
  if (!found || found->purpose != "unsubscribe" || !mailKind(found->kind)) return invalid("en");
  MailSettings settings = mailSettingsOf(store->db(), found->accountId);
  // This refers into settings, which therefore must not be replaced while the language is in use;
  // adding to kindsOff leaves it valid.
  const std::string& language = settings.language;
  if (core_.now() >= found->expires) return invalid(language);
  const std::string kindName = mailText(language, "kind." + found->kind);
  if (!post) {
    return page(200, language, mailText(language, "unsubscribeTitle"), {kindName},
                mailText(language, "unsubscribeButton"));
  }
  // A repeated POST finds the kind already off, adds no duplicate and gets the same page. The
  // token is not marked used, so it works until it expires.
  if (settings.wants(found->kind)) {
    settings.kindsOff.push_back(found->kind);
    saveMailSettings(store->db(), found->accountId, settings);
  }
  transaction.commit();
  return page(200, language, mailText(language, "unsubscribed"), {kindName});
}

}  // namespace tg::service
