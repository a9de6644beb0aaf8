/*
 * Delivers the outbox over SMTP from a background thread. Each message passes through claim(),
 * which reserves it by moving its next_try ahead, then the transport's send(), then record(),
 * which marks it sent, sets a later try or gives it up. Claim and record are separate short
 * transactions, so no database connection is held during the slow SMTP dialogue. The thread drains
 * what is due, then sleeps until the interval ends or stop() wakes it; the mutex guards stopping_.
 */
#include "service/mail_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tg::service {

namespace {

// Holds a reference, so the message must outlive the transfer; `at` counts the bytes already
// handed over.
struct Upload {
  const std::string& message;
  std::size_t at = 0;
};

// libcurl calls this until it returns 0, which ends the message. With a 16384-byte buffer, 40000
// bytes go out as 16384, 16384, 7232 and then 0.
std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  const std::size_t n = std::min(size * count, upload->message.size() - upload->at);
  std::memcpy(buffer, upload->message.data() + upload->at, n);
  upload->at += n;
  return n;
}

std::string curlReason(CURLcode code, long smtpCode) {
  std::string reason = curl_easy_strerror(code);
  if (smtpCode > 0) reason += " (SMTP " + std::to_string(smtpCode) + ")";
  return reason;
}

}  // namespace

SmtpOutcome CurlSmtp::send(const std::string& recipient, const std::string& message) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {SmtpOutcome::Result::Temporary, "libcurl cannot start"};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, options_.smtpUrl.c_str());
  // smtp:// goes on only after STARTTLS succeeded: nothing, the login least of all, travels in
  // the clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // Peer checks the certificate's chain and host, at 2, that it names the server; encryption
  // without both would not prove who receives the login.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, options_.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options_.password.c_str());
  }
  const std::string from = "<" + options_.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  const std::string to = "<" + recipient + ">";
  // libcurl does not copy this list, so it has to live until the transfer is done, as does the
  // upload below.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(
      curl_slist_append(nullptr, to.c_str()), &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  Upload upload{message};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Both limits are in seconds. The claim time must be longer than the 120 of a whole transfer, or
  // the message falls due again while it is still being sent.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(c);
  long smtpCode = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &smtpCode);
  if (code == CURLE_OK) return {SmtpOutcome::Result::Sent, ""};
  // A server that answered with a permanent refusal (5xx) will refuse again; anything else
  // (no connection, TLS, 4xx, a cut-off dialogue) may pass later.
  if (smtpCode >= 500 && smtpCode < 600) {
    return {SmtpOutcome::Result::Permanent, curlReason(code, smtpCode)};
  }
  return {SmtpOutcome::Result::Temporary, curlReason(code, smtpCode)};
}

// The state stays "queued" during the send. If the process dies before record(), the message falls
// due again once the claim time has passed, so nothing has to be cleaned up after a crash.
std::optional<MailSender::Claimed> MailSender::claim() {
  const ConnectionLease lease = database_.acquire();
  Connection& db = lease.connection();
  const std::int64_t now = clock_.now();
  // Read committed with the row locked: another instance skips it, and once this claim is
  // committed its next_try lies ahead for everyone.
  Transaction transaction(db, Isolation::RowLocks);
  const char* sql = db.dialect() == Dialect::Postgres
                        ? "SELECT id, recipient, message, created, tries FROM mail_outbox "
                          "WHERE state = 'queued' AND next_try <= ?1 ORDER BY next_try, id "
                          "LIMIT 1 FOR UPDATE SKIP LOCKED"
                        : "SELECT id, recipient, message, created, tries FROM mail_outbox "
                          "WHERE state = 'queued' AND next_try <= ?1 ORDER BY next_try, id "
                          "LIMIT 1";
  auto claimed = db.prepare(sql).bind(1, now).first([](Statement& s) {
    return Claimed{s.integer(0), s.text(1), s.text(2), s.integer(3), s.integer(4)};
  });
  if (!claimed) return std::nullopt;
  // Counted before the send, so an attempt cut short counts as well, and record() sees 1 after the
  // first attempt.
  claimed->tries += 1;
  db.prepare("UPDATE mail_outbox SET next_try = ?2, tries = ?3 WHERE id = ?1")
      .bind(1, claimed->id)
      .bind(2, now + timing_.claim)
      .bind(3, claimed->tries)
      .run();
  transaction.commit();
  return claimed;
}

void MailSender::record(const Claimed& claimed, const SmtpOutcome& outcome) {
  const ConnectionLease lease = database_.acquire();
  Connection& db = lease.connection();
  const std::int64_t now = clock_.now();
  Transaction transaction(db, Isolation::RowLocks);
  if (outcome.result == SmtpOutcome::Result::Sent) {
    db.prepare("UPDATE mail_outbox SET state = 'sent', sent_at = ?2, reason = NULL WHERE id = ?1")
        .bind(1, claimed.id)
        .bind(2, now)
        .run();
  } else {
    // The pause doubles with each try up to the longest. If the first were 60 and the longest
    // 3600, try 1 would wait 60, try 3 240, and try 7 would reach 3840 and be cut to 3600.
    // Stopping the loop at the longest pause also keeps a high count from overflowing.
    std::int64_t pause = timing_.firstPause;
    for (std::int64_t i = 1; i < claimed.tries && pause < timing_.longestPause; ++i) pause *= 2;
    pause = std::min(pause, timing_.longestPause);
    // Measured to the next try, not to now: with a limit of 86400, a message 85000 seconds old and
    // facing a pause of 3600 is given up at once, as 88600 lies past the limit.
    const bool giveUp = outcome.result == SmtpOutcome::Result::Permanent ||
                        now + pause - claimed.created > timing_.giveUpAfter;
    db.prepare("UPDATE mail_outbox SET state = ?2, next_try = ?3, reason = ?4 WHERE id = ?1")
        .bind(1, claimed.id)
        .bind(2, giveUp ? "failed" : "queued")
        .bind(3, now + pause)
        .bind(4, outcome.reason)
        .run();
  }
  transaction.commit();
}

bool MailSender::sendOne() {
  const auto claimed = claim();
  if (!claimed) return false;
  // True means a message was handled, not that it was delivered: a failed one has its next_try
  // moved on, so the caller's loop goes to the next message.
  record(*claimed, transport_.send(claimed->recipient, claimed->message));
  return true;
}

void MailSender::start(std::chrono::milliseconds interval,
                       std::function<void(const std::string&)> report) {
  thread_ = std::thread([this, interval, report = std::move(report)] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      try {
        if (sweep_ && clock_.now() >= nextSweep_) {
          // Set before the sweep runs, so a sweep that throws waits its 60 seconds too instead of
          // failing again at every round.
          nextSweep_ = clock_.now() + 60;
          sweep_();
        }
        while (sendOne()) {
          // Looked at between messages, so that a long queue does not hold up stop(). The mutex is
          // free while a message is sent.
          std::lock_guard<std::mutex> check(mutex_);
          if (stopping_) break;
        }
      } catch (const StoreUnavailable& error) {
        report("tgservice: mail: storage unavailable: " + error.message);
      } catch (const StoreConflict&) {
        // Another instance changed the message meanwhile: look again at the next round.
      } catch (const StoreError& error) {
        report("tgservice: mail: storage error: " + error.message);
      }
      lock.lock();
      // The predicate is tested under the lock before sleeping, so a stop() that came during the
      // work is not missed.
      wake_.wait_for(lock, interval, [this] { return stopping_; });
    }
  });
}

void MailSender::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a message in transfer to finish and be recorded. Calling stop() without start(), or
  // a second time, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tg::service
