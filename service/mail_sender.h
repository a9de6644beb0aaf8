// Sends the outbox's e-mails through an SMTP server. Each message is claimed before it is sent
// (on PostgreSQL by a row lock that other instances skip), so that two instances never send the
// same one; a message whose sending was cut off by a crash is claimed again when its claim has
// run out (delivered at least once, normally exactly once). While the server cannot be reached or
// answers 4xx, a message is tried again after growing pauses and given up after a day with the
// reason kept; a permanent refusal (5xx) is not tried again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/database.h"
#include "service/mail.h"
#include "service/service_clock.h"

namespace tg::service {

// What became of one attempt to hand a message to the SMTP server.
struct SmtpOutcome {
  enum class Result { Sent, Temporary, Permanent };
  Result result = Result::Sent;
  std::string reason;  // for the parent page: never the credentials
};

// The seam to the SMTP server.
class SmtpTransport {
 public:
  virtual ~SmtpTransport() = default;
  virtual SmtpOutcome send(const std::string& recipient, const std::string& message) = 0;
};

// libcurl's SMTP: TLS from the start (smtps://) or STARTTLS, which must succeed (smtp://); the
// server's certificate is always verified.
class CurlSmtp final : public SmtpTransport {
 public:
  explicit CurlSmtp(MailOptions options) : options_(std::move(options)) {}
  SmtpOutcome send(const std::string& recipient, const std::string& message) override;

 private:
  MailOptions options_;
};

struct SenderTiming {
  std::int64_t claim = 600;      // seconds a claim holds before another instance may retry
  std::int64_t firstPause = 60;  // seconds before the first retry; doubled each time
  std::int64_t longestPause = 3600;
  std::int64_t giveUpAfter = 86400;  // seconds after queueing
};

class MailSender {
 public:
  MailSender(Database& database, const ServiceClock& clock, SmtpTransport& transport,
             SenderTiming timing = {})
      : database_(database), clock_(clock), transport_(transport), timing_(timing) {}
  ~MailSender() { stop(); }
  MailSender(const MailSender&) = delete;
  MailSender& operator=(const MailSender&) = delete;

  // Claims one message that is due and tries to send it; false when none was due. Throws what
  // the store throws.
  bool sendOne();

  // A thread that sends whatever is due, looking again every `interval` of real time; stop()
  // ends it (also in the destructor). Store failures are printed through `report` and waited out.
  void start(std::chrono::milliseconds interval, std::function<void(const std::string&)> report);
  void stop();
  // Work the thread does besides sending, once a minute of the service clock (the alerts of
  // silent Macs, the weekly e-mails); set before start().
  void setSweep(std::function<void()> sweep) { sweep_ = std::move(sweep); }

 private:
  struct Claimed {
    std::int64_t id = 0;
    std::string recipient;
    std::string message;
    std::int64_t created = 0;
    std::int64_t tries = 0;
  };
  std::optional<Claimed> claim();
  void record(const Claimed& claimed, const SmtpOutcome& outcome);

  Database& database_;
  const ServiceClock& clock_;
  SmtpTransport& transport_;
  SenderTiming timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::function<void()> sweep_;
  std::int64_t nextSweep_ = 0;
};

}  // namespace tg::service
