// tgservice: the reference Tallyguard web service.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "service/database.h"
#include "service/https_server.h"
#include "service/mail_sender.h"
#include "service/open_database.h"
#include "service/secrets.h"
#include "service/service.h"
#include "service/service_clock.h"

namespace {

// The defaults stand for options that are not given. The empty db, cert and key are refused by
// parse, which makes those three options mandatory.
struct Arguments {
  std::string host = "127.0.0.1";
  // 0 is accepted too; main prints the port that bind returns, not this one.
  int port = 8443;
  std::string db;
  std::string cert;
  std::string key;
  double timeScale = 1.0;
  std::int64_t clockStart = -1;  // seconds since 1970 UTC; -1: the real time
  std::string releaseKey;
  std::string publisher;
  std::int64_t maxDevices = 5;
  double latestVersion = 1.0;
  std::int64_t maxConnections = 10000;
  std::int64_t maxPerAddress = 500;
  int idleTimeout = 75;  // see TransportOptions::idleTimeout
  int dbPool = 4;
  int dbWait = 30;
  std::string smtp;
  std::string mailFrom;
  std::string smtpCredentials;
  std::string smtpCa;
  std::string publicUrl;
};

// Descriptors the process needs besides its connections and database connections: standard
// streams, the listening socket, the event queue, the SQLite file with its journal files, the
// release key.
constexpr std::size_t kReservedFiles = 64;

// Printed for every refusal by parse, which does not say which option was wrong. A new option
// needs a field in Arguments, an entry in kOptions and a mention here.
constexpr const char* kUsage =
    "usage: tgservice --db FILE|postgresql://... --cert FILE --key FILE [--port N]\n"
    "                 [--host ADDRESS] [--db-pool N] [--db-wait SECONDS]\n"
    "                 [--time-scale S] [--clock-start UNIXTIME]\n"
    "                 [--release-key FILE] [--publisher EMAIL]\n"
    "                 [--max-devices N] [--latest-version V]\n"
    "                 [--max-connections N] [--max-per-address N]\n"
    "                 [--idle-timeout SECONDS]\n"
    "                 [--smtp smtps://HOST[:PORT]|smtp://HOST[:PORT] --mail-from ADDRESS\n"
    "                  --public-url https://HOST[:PORT] [--smtp-credentials FILE]\n"
    "                  [--smtp-ca FILE]]\n";

// Where each option's value goes.
using Field = std::variant<std::string Arguments::*, int Arguments::*, std::int64_t Arguments::*,
                           double Arguments::*>;
// The type of the member pointer decides how the text is read: a std::string field takes it as it
// is, the number fields go through from_chars. Names must match exactly, so "--port=80" is
// unknown.
constexpr std::pair<std::string_view, Field> kOptions[] = {
    {"--host", &Arguments::host},
    {"--port", &Arguments::port},
    {"--db", &Arguments::db},
    {"--cert", &Arguments::cert},
    {"--key", &Arguments::key},
    {"--time-scale", &Arguments::timeScale},
    {"--clock-start", &Arguments::clockStart},
    {"--release-key", &Arguments::releaseKey},
    {"--publisher", &Arguments::publisher},
    {"--max-devices", &Arguments::maxDevices},
    {"--latest-version", &Arguments::latestVersion},
    {"--max-connections", &Arguments::maxConnections},
    {"--max-per-address", &Arguments::maxPerAddress},
    {"--idle-timeout", &Arguments::idleTimeout},
    {"--db-pool", &Arguments::dbPool},
    {"--db-wait", &Arguments::dbWait},
    {"--smtp", &Arguments::smtp},
    {"--mail-from", &Arguments::mailFrom},
    {"--smtp-credentials", &Arguments::smtpCredentials},
    {"--smtp-ca", &Arguments::smtpCa},
    {"--public-url", &Arguments::publicUrl},
};

// Chosen over the template for strings because a non-template overload wins when both match
// equally well. It accepts even an empty text; parse checks the content afterwards.
bool readValue(std::string_view text, std::string& value) {
  value = text;
  return true;
}

// A number must take the whole text.
template <typename Number>
bool readValue(std::string_view text, Number& value) {
  // from_chars skips no blanks and takes no leading plus sign. For "80x" it stores 80 and stops at
  // the x, so the pointer check fails; a number too large for the field's type gives an error code
  // instead of wrapping.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Absent on the first unknown option, missing value or unreadable number, and when the checks at
// the end fail. An option given twice keeps its last value.
std::optional<Arguments> parse(int argc, char** argv) {
  Arguments a;
  // Every option takes one value.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const auto known = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [option](const auto& entry) { return entry.first == option; });
    // With the arguments "--db x --cert", argc is 4 and --cert stands at 3, so i + 1 reaches argc:
    // an option without its value is refused before argv is read there.
    if (known == std::end(kOptions) || i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[i + 1];
    // The generic lambda is compiled once for each pointer type in Field, and a.*field then
    // selects the matching readValue.
    if (!std::visit([&](auto field) { return readValue(value, a.*field); }, known->second)) {
      return std::nullopt;
    }
  }
  // Written as !(timeScale > 0) so that "nan", which from_chars reads as a double, is refused as
  // well: every comparison with it is false. The lower bounds of 1 also let main convert the
  // connection limits to unsigned types without wrapping.
  if (a.db.empty() || a.cert.empty() || a.key.empty() || a.port < 0 || a.port > 65535 ||
      !(a.timeScale > 0) || a.maxDevices < 1 || a.maxConnections < 1 || a.maxPerAddress < 1 ||
      a.idleTimeout < 1 || a.dbPool < 1 || a.dbWait < 0 || a.clockStart < -1) {
    return std::nullopt;
  }
  // E-mail goes out over TLS only, from a plain address, with links to this service by HTTPS.
  const bool mailOptions = !a.mailFrom.empty() || !a.smtpCredentials.empty() || !a.smtpCa.empty() ||
                           !a.publicUrl.empty();
  // The whole || chain is the last branch of the ?:. Without --smtp, any other mail option is an
  // error; with it, the sender address and the public URL become mandatory, since their empty
  // defaults fail these checks.
  if (a.smtp.empty()
          ? mailOptions
          : !(a.smtp.starts_with("smtps://") || a.smtp.starts_with("smtp://")) ||
                // the login belongs in the credentials file, not the command line
                a.smtp.find('@') != std::string::npos || !tg::service::isPlainAddress(a.mailFrom) ||
                !a.publicUrl.starts_with("https://")) {
    return std::nullopt;
  }
  while (a.publicUrl.ends_with('/')) a.publicUrl.pop_back();
  return a;
}

}  // namespace

// Exit codes: 2 for a wrong command line, 1 when starting or listening fails, 0 when listen()
// reports success.
int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::cerr << kUsage;
    return 2;
  }
  // Comes before the release key is loaded, as libsodium has to be initialised before its other
  // functions are used.
  if (!tg::service::initSecrets()) {
    std::cerr << "tgservice: libsodium cannot be initialised\n";
    return 1;
  }

  // SIGINT and SIGTERM are taken by a waiting thread that stops the server.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must run before the first thread is created: threads inherit this mask. A thread with the
  // signals unblocked could receive one, and its default action would end the process without the
  // orderly stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  tg::service::ServiceOptions options;
  options.maxDevices = arguments->maxDevices;
  options.defaultLatestVersion = arguments->latestVersion;
  options.publisherEmail = arguments->publisher;
  if (!arguments->releaseKey.empty()) {
    auto key = tg::service::ReleaseKey::loadOrCreate(arguments->releaseKey);
    if (!key) {
      std::cerr << "tgservice: " << key.error() << "\n";
      return 1;
    }
    options.releaseKey = std::move(*key);
  }
  if (!arguments->smtp.empty()) {
    tg::service::MailOptions mail;
    mail.smtpUrl = arguments->smtp;
    mail.from = arguments->mailFrom;
    mail.caFile = arguments->smtpCa;
    mail.publicUrl = arguments->publicUrl;
    if (!arguments->smtpCredentials.empty()) {
      // A returned value is the error text, so entering this branch means failure.
      if (const auto error = tg::service::readMailCredentials(arguments->smtpCredentials, mail)) {
        std::cerr << "tgservice: " << *error << "\n";
        return 1;
      }
    }
    options.mail = std::move(mail);
  }

  // The mail thread and the server are given copies of print that refer to this mutex. It is
  // declared outside the try block so that it outlives both.
  std::mutex outputMutex;
  const auto print = [&outputMutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::endl;
  };

  try {
    // Declared first in the block and so destroyed last, after the service, the mail sender and
    // the server that work on it.
    const auto database = tg::service::openDatabase(arguments->db, arguments->dbPool);
    tg::service::ScaledClock clock(arguments->timeScale,
                                   arguments->clockStart >= 0
                                       ? std::optional<std::int64_t>(arguments->clockStart)
                                       : std::nullopt);
    // The database may still be starting: wait for it, a second at a time, for --db-wait seconds.
    std::unique_ptr<tg::service::Service> made;
    // The + 1 keeps the count at 1 when --db-wait is 0.
    tg::service::retryWhileUnavailable(
        arguments->dbWait + 1,
        [&] { made = std::make_unique<tg::service::Service>(*database, clock, options); },
        [&](const std::string& message) {
          print("tgservice: waiting for the database: " + message);
          std::this_thread::sleep_for(std::chrono::seconds(1));
        });
    tg::service::Service& service = *made;
    // E-mail goes out from a thread of its own, looking at the outbox every second.
    std::unique_ptr<tg::service::CurlSmtp> smtp;
    // Declared after smtp, so it is destroyed first: its destructor stops the thread while the
    // transport it refers to still exists.
    std::unique_ptr<tg::service::MailSender> mailSender;
    if (options.mail) {
      smtp = std::make_unique<tg::service::CurlSmtp>(*options.mail);
      mailSender = std::make_unique<tg::service::MailSender>(*database, clock, *smtp);
      // setSweep assigns without a lock, so it has to come before start() creates the thread. The
      // lambda holds references, all to objects that outlive the sender, and reads the clock anew
      // for each step.
      mailSender->setSweep([&database, &options, &clock] {
        tg::service::queueSilentAlerts(*database, *options.mail, clock.now());
        tg::service::queueWeeklySummaries(*database, *options.mail, clock.now());
        tg::service::forgetOldMail(*database, clock.now());
      });
      // This second is real time, whatever --time-scale says, while the sweep goes by the service
      // clock.
      mailSender->start(std::chrono::seconds(1), print);
      print("tgservice: e-mail to parents is on");
    }
    tg::service::TransportOptions transport;
    transport.maxConnections = static_cast<std::size_t>(arguments->maxConnections);
    // Every connection takes a descriptor: the cap must fit into the open-file limit, or a new
    // Mac would wait unanswered instead of getting 503 when the descriptors run out.
    if (const std::size_t files = tg::service::raiseOpenFileLimit(); files > 0) {
      // With the default pool of 4 this is 64 + 4 = 68 descriptors. The cap is only ever lowered,
      // and it stays as requested when the limit comes back as 0.
      const std::size_t reserved = kReservedFiles + static_cast<std::size_t>(arguments->dbPool);
      const std::size_t fitting = tg::service::connectionsWithin(files, reserved);
      if (transport.maxConnections > fitting) {
        print("tgservice: warning: --max-connections lowered from " +
              std::to_string(transport.maxConnections) + " to " + std::to_string(fitting) +
              " to fit the open-file limit of " + std::to_string(files));
        transport.maxConnections = fitting;
      }
    }
    transport.maxConnectionsPerAddress = static_cast<std::size_t>(arguments->maxPerAddress);
    transport.idleTimeout = std::chrono::seconds(arguments->idleTimeout);
    tg::service::HttpsServer server(service, arguments->cert, arguments->key, print, transport);
    // The returns from here on leave the try block normally, so the destructors run and stop a
    // mail thread that was started.
    if (!server.valid()) {
      std::cerr << "tgservice: the certificate or key cannot be loaded\n";
      return 1;
    }
    const int port = server.bind(arguments->host, arguments->port);
    if (port < 0) {
      std::cerr << "tgservice: cannot listen on " << arguments->host << " port " << arguments->port
                << "\n";
      return 1;
    }
    if (options.releaseKey) print("release public key: " + options.releaseKey->publicKeyHex());
    print("tgservice listening on https://" + arguments->host + ":" + std::to_string(port));

    std::atomic<bool> finished{false};
    std::thread stopper([&server, &stopSignals, &finished] {
      int signal = 0;
      // Because the signals are blocked, one that arrived earlier is still pending and is taken
      // here. The loop after it holds stop() back until the server runs, so a signal between bind
      // and listen is not lost, or until listening has ended.
      sigwait(&stopSignals, &signal);
      while (!finished && !server.running()) std::this_thread::yield();
      if (!finished) server.stop();
    });
    const bool served = server.listen();
    // Must be set before the join: a stopper woken while this is false would wait for a server
    // that no longer runs, and join() would never return.
    finished = true;
    // The stopper still waits for a signal when listening ended by itself: send it one.
    pthread_kill(stopper.native_handle(), SIGTERM);
    // Needed before the scope ends: the thread uses server and finished by reference, and
    // destroying a std::thread that is still joinable terminates the process.
    stopper.join();
    print("tgservice stopped");
    return served ? 0 : 1;
  } catch (const tg::service::StoreError& error) {
    std::cerr << "tgservice: database: " << error.message << "\n";
    return 1;
  } catch (const tg::service::StoreUnavailable& error) {
    std::cerr << "tgservice: database: " << error.message << "\n";
    return 1;
  }
}
