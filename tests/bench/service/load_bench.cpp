// How many Macs one tgservice serves: N simulated Macs, each on one kept TLS connection, send a
// usage report every 11 seconds of service time; the latency of every report is measured and the
// 99th percentile reported. Then 2,000 idle and slow-header connections are opened beside the
// Macs and the time a new client needs for one request (connection, TLS handshake, answer) is
// measured. The load generator is asynchronous (one Asio thread, TLS sessions resumed), so that
// it costs far less than the service it measures. Every Mac has its device key bound and proves
// its reports as Wardend does: a first signed report opens a session (not counted in the
// figures, except in a storm, where it is what a restart costs), the others carry the session's
// keyed hash. Reported beside the latencies: the process's memory per connected Mac.
//
//   tgservice_load_bench [--macs N] [--rounds R] [--time-scale S] [--hostile H] [--sweep]
//                        [--store sqlite|postgresql|postgresql-pair] [--db-pool N]
//                        [--login-flood K] [--storm K] [--handshakes N]
//
// --store picks the store: one instance on an SQLite file (the default), one instance on a
// throwaway PostgreSQL cluster, or two instances on that one database with the Macs spread over
// both (the figure then shows the cost of the shared store on the same cores).
// --login-flood K runs the Macs once more while K clients log in with a password without pause
// (each on a new connection), and reports the Macs' percentiles beside those without the flood.
// --storm K is a reconnect storm, as after a restart of the service: K Macs without a TLS session
// to resume connect within 11 seconds, shake hands in full and send one report each; reported are
// the Macs dropped and the time from connecting to the answer. The handshake deadline runs on
// the service's time (--time-scale). --handshakes N sets how many TLS handshakes the service
// runs at once (a very large N shows the service without that limit).
// --sweep raises N in steps of 2,500 while the 99th percentile stays under 100 ms, and reports
// the highest count served so. Both the service and the generator run in this process, so the
// open-file limit bounds N (two descriptors per Mac).
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <utility>
// Asio's headers use std::exchange without including <utility> themselves.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/request_signature.h"
#include "common/testing/tls_certificate.h"
#include "service/https_server.h"
#include "service/pg_db.h"
#include "service/secrets.h"
#include "service/service.h"
#include "service/service_clock.h"
#include "service/sqlite_db.h"
#include "service/testing/throwaway_postgres.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace tep = tg::endpoints;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kReportSeconds = 11.0;  // service time between two usage reports of a Mac
constexpr double kTargetMs = 100.0;

struct Settings {
  int macs = 5000;
  int rounds = 3;
  double timeScale = 1.0;
  int hostile = 2000;
  bool sweep = false;
  std::string store = "sqlite";
  int dbPool = 4;
  int loginFlood = 0;
  int storm = 0;
  int handshakes = 0;  // handshake places of the service; 0: its default
};

struct Registered {
  std::int64_t userId = 0;
  std::vector<std::int64_t> dbIDs;
};

// The header fields of a registration that binds the public key.
tg::service::ProofHeaders keyHeaders(const std::string& publicKey) {
  tg::service::ProofHeaders headers;
  headers.deviceKey = publicKey;
  return headers;
}

// The device key of every benchmark Mac (one key serves them all).
const tg::DeviceSigner& benchKey() {
  static const tg::DeviceSigner key = std::move(*tg::DeviceSigner::generate());
  return key;
}

// One parent with n Macs, set up through the service itself, each with the device key bound.
Registered registerMacs(tg::service::Service& service, int n, int offset) {
  static std::optional<std::pair<std::int64_t, std::string>> parent;
  if (!parent) {
    const json account = json::parse(service
                                         .handle("POST", std::string(tep::kRegister),
                                                 json{{"firstname", "P"},
                                                      {"lastname", "Q"},
                                                      {"email", "bench@example.org"},
                                                      {"password", "bench password"}}
                                                     .dump(),
                                                 "")
                                         .body);
    parent.emplace(account["data"]["userId"], account["data"]["accessToken"]);
  }
  Registered out;
  out.userId = parent->first;
  for (int i = offset; i < offset + n; ++i) {
    const json setup = json::parse(service
                                       .handle("POST", std::string(tep::kUpdateDeviceInfo),
                                               json{{"userId", parent->first},
                                                    {"uuid", "BENCH-MAC-" + std::to_string(i)},
                                                    {"accessToken", parent->second},
                                                    {"childName", "Kid"},
                                                    {"deviceName", "Mac"},
                                                    {"timezone", "Europe/Berlin"}}
                                                   .dump(),
                                               "", "", keyHeaders(benchKey().publicKeyHex()))
                                       .body);
    out.dbIDs.push_back(setup["data"]["dbID"]);
  }
  return out;
}

// The state the Macs and hostile connections share: one io_context, one TLS client context with
// the session to resume, and the measured latencies.
struct Generator {
  Generator() {
    // TLS 1.2 resumption by session id: one session serves every connection (a TLS 1.3 ticket
    // would be one per connection).
    tls.set_options(ssl::context::no_tlsv1_3);
  }
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_client};
  // Per instance: its address and a session of it to resume.
  std::vector<tcp::endpoint> servers;
  std::vector<SSL_SESSION*> sessions;
  std::vector<double> latenciesMs;
  // Whether a latency counts from connecting (connection and handshake included) rather than
  // from sending the report.
  bool fromConnect = false;
  int failures = 0;
  int resumed = 0;
  int finished = 0;
};

class Mac : public std::enable_shared_from_this<Mac> {
 public:
  Mac(Generator& g, std::size_t instance, const tg::service::ServiceClock& clock,
      std::int64_t userId, std::int64_t dbID, Clock::duration interval, int rounds)
      : g_(g),
        instance_(instance),
        clock_(clock),
        userId_(userId),
        dbID_(dbID),
        interval_(interval),
        rounds_(rounds),
        stream_(g.io, g.tls),
        timer_(g.io) {}

  void start(Clock::duration delay) {
    next_ = Clock::now() + delay;
    SSL_SESSION* session = g_.sessions[instance_];
    if (session != nullptr) SSL_set_session(stream_.native_handle(), session);
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code) {
      self->connected_ = Clock::now();
      const tcp::endpoint& server = self->g_.servers[self->instance_];
      self->stream_.next_layer().async_connect(server, [self](beast::error_code ec) {
        if (ec) return self->fail();
        self->stream_.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
          if (ec) return self->fail();
          if (SSL_session_reused(self->stream_.native_handle()) != 0) ++self->g_.resumed;
          self->report();
        });
      });
    });
  }

 private:
  void report() {
    request_ = {http::verb::post, tep::kPCMonitorInfo, 11};
    request_.set(http::field::host, "127.0.0.1");
    request_.set(http::field::content_type, "application/json");
    request_.keep_alive(true);
    request_.body() = json{{"userId", userId_}, {"dbID", dbID_}, {"lastUsed", clock_.now()}}.dump();
    const std::int64_t time = clock_.unscaledNow();
    const std::string path(tep::kPCMonitorInfo);
    request_.set(tg::kRequestTimeHeader, std::to_string(time));
    if (session_) {
      ++number_;
      request_.set(tg::kSessionHeader, session_->name + " " + std::to_string(number_));
      request_.set(tg::kSessionProofHeader,
                   tg::sessionProof(*session_, number_, "POST", path, time, request_.body()));
    } else {
      request_.set(tg::kRequestSignatureHeader,
                   benchKey().sign("POST", path, time, request_.body()));
      request_.set(tg::kSessionHeader, tg::kSessionRequest);
    }
    request_.prepare_payload();
    sent_ = Clock::now();
    http::async_write(
        stream_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->fail();
          self->response_ = {};
          http::async_read(self->stream_, self->buffer_, self->response_,
                           [self](beast::error_code ec, std::size_t) { self->answered(ec); });
        });
  }

  void answered(beast::error_code ec) {
    if (ec || response_.result_int() != 200) return fail();
    const bool opening = !session_;
    if (opening) {
      session_ = benchKey().joinSession(response_[tg::kSessionOfferHeader]);
      if (!session_) return fail();
    }
    // The report that opened the session counts only in a storm, where it is what a restart
    // costs; otherwise the Mac had its session long before: the sessions are opened in a first
    // interval of their own, and the measured reports follow.
    if (g_.fromConnect || !opening) {
      g_.latenciesMs.push_back(
          std::chrono::duration<double, std::milli>(
              Clock::now() - (g_.fromConnect && done_ == 0 ? connected_ : sent_))
              .count());
      ++done_;
    }
    if (done_ >= rounds_) {
      ++g_.finished;
      beast::error_code ignored;
      stream_.next_layer().close(ignored);
      return;
    }
    next_ += interval_;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->report(); });
  }

  void fail() {
    ++g_.failures;
    ++g_.finished;
    beast::error_code ignored;
    stream_.next_layer().close(ignored);
  }

  Generator& g_;
  std::size_t instance_;
  const tg::service::ServiceClock& clock_;
  std::int64_t userId_;
  std::int64_t dbID_;
  Clock::duration interval_;
  int rounds_;
  int done_ = 0;
  ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  Clock::time_point next_;
  Clock::time_point connected_;
  Clock::time_point sent_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::optional<tg::ProofSession> session_;
  std::uint64_t number_ = 0;
};

// Connections that take a place and send nothing (idle after the handshake) or half a header.
class Hostile : public std::enable_shared_from_this<Hostile> {
 public:
  Hostile(Generator& g, bool slow) : g_(g), slow_(slow), stream_(g.io, g.tls) {}
  void start() {
    if (g_.sessions[0] != nullptr) SSL_set_session(stream_.native_handle(), g_.sessions[0]);
    stream_.next_layer().async_connect(
        g_.servers[0], [self = shared_from_this()](beast::error_code ec) {
          if (ec) return;
          self->stream_.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
            if (ec || !self->slow_) return;
            asio::async_write(self->stream_, asio::buffer(kHalfHeader, sizeof kHalfHeader - 1),
                              [self](beast::error_code, std::size_t) {});
          });
        });
  }
  void close() {
    beast::error_code ignored;
    stream_.next_layer().close(ignored);
  }

 private:
  static constexpr char kHalfHeader[] =
      "POST /wp-content/plugins/tgdb/PCMonitorInfo.php HTTP/1.1\r\nHost: 127.0.0.1\r\nX-";
  Generator& g_;
  bool slow_;
  ssl::stream<tcp::socket> stream_;
};

// A fresh client's one request: connection, full TLS handshake, answer. Milliseconds.
double newClientMs(const tcp::endpoint& server) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  ssl::stream<tcp::socket> stream(io, tls);
  const auto start = Clock::now();
  stream.next_layer().connect(server);
  stream.handshake(ssl::stream_base::client);
  http::request<http::string_body> request{http::verb::post, tep::kDeviceInfo, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = R"({"uuid":"BENCH-MAC-0"})";
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One password login of the benchmark's parent on a new connection; the HTTP status, or 0.
int loginOnce(const tcp::endpoint& server) {
  try {
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    ssl::stream<tcp::socket> stream(io, tls);
    stream.next_layer().connect(server);
    stream.handshake(ssl::stream_base::client);
    http::request<http::string_body> request{http::verb::post, "/api/login", 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = R"({"email":"bench@example.org","password":"bench password"})";
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// A TLS session from one real exchange, for the others to resume.
SSL_SESSION* firstSession(Generator& g, const tcp::endpoint& server) {
  ssl::stream<tcp::socket> stream(g.io, g.tls);
  stream.next_layer().connect(server);
  stream.handshake(ssl::stream_base::client);
  http::request<http::string_body> request{http::verb::get, tep::kUpdateSignature, 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  SSL_SESSION* session = SSL_get1_session(stream.native_handle());
  // A clean close keeps the session resumable on both sides.
  beast::error_code ignored;
  stream.shutdown(ignored);
  return session;
}

struct RoundResult {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  int failures = 0;
  std::size_t reports = 0;
  int resumed = 0;
  double kBPerMac = 0;  // the process's resident memory at its highest, less before, per Mac
};

// The resident memory of this process in kB, from /proc (0 where it cannot be read).
long residentKB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kB = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kB) == 1) break;
  }
  std::fclose(status);
  return kB;
}

// Samples the resident memory twice a second while the Macs run, keeping the highest.
class MemoryWatch : public std::enable_shared_from_this<MemoryWatch> {
 public:
  MemoryWatch(Generator& g, int macs) : g_(g), macs_(macs), timer_(g.io) {}
  void start() {
    peak_ = residentKB();
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = shared_from_this()](beast::error_code) {
      if (self->g_.finished >= self->macs_) return;
      self->peak_ = std::max(self->peak_, residentKB());
      self->start();
    });
  }
  long peak() const { return peak_; }

 private:
  Generator& g_;
  int macs_;
  asio::steady_timer timer_;
  long peak_ = 0;
};

// The Macs spread over the instances in turn.
RoundResult runMacs(const std::vector<tcp::endpoint>& servers,
                    const tg::service::ServiceClock& clock, const Registered& macs, int count,
                    const Settings& s) {
  Generator g;
  g.servers = servers;
  for (const auto& server : servers) g.sessions.push_back(firstSession(g, server));
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kReportSeconds * s.timeScale));
  std::mt19937 random(7);
  std::uniform_int_distribution<Clock::rep> spread(0, interval.count() - 1);
  const long before = residentKB();
  for (int i = 0; i < count; ++i) {
    std::make_shared<Mac>(g, static_cast<std::size_t>(i) % servers.size(), clock, macs.userId,
                          macs.dbIDs[static_cast<std::size_t>(i)], interval, s.rounds)
        ->start(Clock::duration(spread(random)));
  }
  auto memory = std::make_shared<MemoryWatch>(g, count);
  memory->start();
  g.io.run();
  for (SSL_SESSION* session : g.sessions) SSL_SESSION_free(session);
  return RoundResult{percentile(g.latenciesMs, 0.5),
                     percentile(g.latenciesMs, 0.99),
                     percentile(g.latenciesMs, 1.0),
                     g.failures,
                     g.latenciesMs.size(),
                     g.resumed,
                     static_cast<double>(std::max(0L, memory->peak() - before)) / count};
}

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--sweep") {
      s.sweep = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (option == "--macs") {
      s.macs = std::stoi(value);
    } else if (option == "--rounds") {
      s.rounds = std::stoi(value);
    } else if (option == "--time-scale") {
      s.timeScale = std::stod(value);
    } else if (option == "--hostile") {
      s.hostile = std::stoi(value);
    } else if (option == "--store") {
      s.store = value;
    } else if (option == "--db-pool") {
      s.dbPool = std::stoi(value);
    } else if (option == "--login-flood") {
      s.loginFlood = std::stoi(value);
    } else if (option == "--storm") {
      s.storm = std::stoi(value);
    } else if (option == "--handshakes") {
      s.handshakes = std::stoi(value);
    } else {
      return std::nullopt;
    }
  }
  if (s.macs < 1 || s.rounds < 1 || !(s.timeScale > 0) || s.hostile < 0 || s.dbPool < 1 ||
      s.loginFlood < 0 || s.storm < 0 || s.handshakes < 0 ||
      (s.store != "sqlite" && s.store != "postgresql" && s.store != "postgresql-pair")) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr,
                 "usage: tgservice_load_bench [--macs N] [--rounds R] [--time-scale S] "
                 "[--hostile H] [--sweep]\n"
                 "                            [--store sqlite|postgresql|postgresql-pair] "
                 "[--db-pool N] [--login-flood K] [--storm K] [--handshakes N]\n");
    return 2;
  }
  const Settings& s = *settings;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // Two descriptors per connection (both ends in this process), and room for the rest.
  const int maxMacs = static_cast<int>((files.rlim_cur - 200) / 2) - s.hostile;
  if (!tg::service::initSecrets()) return 1;

  tg::testing::ThrowawayCertificate certificate;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tgservice-load-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder);
  int status = 0;
  {
    tg::service::ServiceOptions options;
    options.maxDevices = 1000000;
    tg::service::ScaledClock clock(s.timeScale);
    // The store: an SQLite file, or a database of a throwaway PostgreSQL cluster that one or two
    // instances share.
    std::unique_ptr<tg::service::testing::ThrowawayPostgres> cluster;
    std::vector<std::unique_ptr<tg::service::Database>> databases;
    if (s.store == "sqlite") {
      databases.push_back(
          std::make_unique<tg::service::SqliteDatabase>((folder / "service.db").string()));
    } else {
      cluster = std::make_unique<tg::service::testing::ThrowawayPostgres>();
      const std::string url = cluster->createDatabase();
      if (url.empty()) {
        std::fprintf(stderr, "no PostgreSQL cluster: %s\n", cluster->reason().c_str());
        return 1;
      }
      const int instances = s.store == "postgresql-pair" ? 2 : 1;
      for (int i = 0; i < instances; ++i) {
        databases.push_back(std::make_unique<tg::service::PgDatabase>(url, s.dbPool));
      }
    }
    std::vector<std::unique_ptr<tg::service::Service>> services;
    std::vector<std::unique_ptr<tg::service::HttpsServer>> servers;
    std::vector<std::thread> serving;
    std::vector<tcp::endpoint> endpoints;
    tg::service::TransportOptions transport;
    transport.maxConnections = 100000;
    transport.maxConnectionsPerAddress = 100000;  // every client is on 127.0.0.1
    if (s.handshakes > 0) transport.maxHandshakes = static_cast<std::size_t>(s.handshakes);
    transport.maxHandshakesPerAddress = transport.maxHandshakes;
    // The handshake deadline runs on the service's time like the Macs' reports, so that a storm
    // within 11 seconds of service time meets it as it would at full speed.
    transport.headerTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        transport.headerTimeout * s.timeScale);
    for (auto& database : databases) {
      services.push_back(std::make_unique<tg::service::Service>(*database, clock, options));
      servers.push_back(std::make_unique<tg::service::HttpsServer>(
          *services.back(), certificate.certFile(), certificate.keyFile(), nullptr, transport));
      const int port = servers.back()->bind("127.0.0.1", 0);
      if (!servers.back()->valid() || port <= 0) return 1;
      serving.emplace_back([&server = *servers.back()] { server.listen(); });
      servers.back()->waitUntilRunning();
      endpoints.emplace_back(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(port));
    }
    tg::service::Service& service = *services.front();
    tg::service::HttpsServer& server = *servers.front();
    const tcp::endpoint endpoint = endpoints.front();
    std::printf("store: %s, %zu instance(s)\n", s.store.c_str(), services.size());

    std::vector<int> counts;
    if (s.sweep) {
      for (int n = 2500; n <= maxMacs; n += 2500) counts.push_back(n);
    } else {
      counts.push_back(std::min(s.macs, maxMacs));
    }
    Registered macs;
    int best = 0;
    for (const int n : counts) {
      if (static_cast<int>(macs.dbIDs.size()) < n) {
        const Registered more = registerMacs(service, n - static_cast<int>(macs.dbIDs.size()),
                                             static_cast<int>(macs.dbIDs.size()));
        macs.userId = more.userId;
        macs.dbIDs.insert(macs.dbIDs.end(), more.dbIDs.begin(), more.dbIDs.end());
      }
      const RoundResult r = runMacs(endpoints, clock, macs, n, s);
      std::printf(
          "macs %d: %zu reports (%.0f per second), p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
          "failures %d, TLS sessions resumed %d; %.1f kB per connected Mac (the service and "
          "the generator's own connection together)\n",
          n, r.reports, n / (kReportSeconds * s.timeScale), r.p50, r.p99, r.max, r.failures,
          r.resumed, r.kBPerMac);
      std::fflush(stdout);
      // A benchmark reports; it fails only when it could not run at all (no report answered).
      // Failed reports on a busy machine are a figure like the latencies.
      if (r.reports == 0) status = 1;
      if (r.p99 >= kTargetMs || r.failures > 0) break;
      best = n;
    }
    std::printf("highest count served with p99 under %.0f ms: %d Macs (target 5000)%s\n", kTargetMs,
                best, s.sweep ? "" : " (one step; --sweep for the highest)");

    // The same Macs again while clients log in without pause.
    if (s.loginFlood > 0 && best > 0) {
      std::atomic<bool> flooding{true};
      std::atomic<int> loggedIn{0};
      std::atomic<int> refused{0};
      std::vector<std::thread> flood;
      for (int i = 0; i < s.loginFlood; ++i) {
        flood.emplace_back([&, i] {
          const tcp::endpoint& target = endpoints[static_cast<std::size_t>(i) % endpoints.size()];
          while (flooding) {
            const int status = loginOnce(target);
            (status == 200 ? loggedIn : refused).fetch_add(1);
          }
        });
      }
      const auto start = Clock::now();
      const RoundResult r = runMacs(endpoints, clock, macs, best, s);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      flooding = false;
      for (auto& thread : flood) thread.join();
      std::printf(
          "macs %d during a flood of %d login clients: p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
          "failures %d; %.1f logins per second answered (%d refused or failed)\n",
          best, s.loginFlood, r.p50, r.p99, r.max, r.failures, loggedIn / seconds, refused.load());
      std::fflush(stdout);
    }

    // A reconnect storm: every Mac at once, none with a session to resume.
    if (s.storm > 0) {
      const int n = std::min(s.storm, maxMacs);
      if (static_cast<int>(macs.dbIDs.size()) < n) {
        const Registered more = registerMacs(service, n - static_cast<int>(macs.dbIDs.size()),
                                             static_cast<int>(macs.dbIDs.size()));
        macs.userId = more.userId;
        macs.dbIDs.insert(macs.dbIDs.end(), more.dbIDs.begin(), more.dbIDs.end());
      }
      Generator g;
      g.servers = endpoints;
      g.sessions.assign(endpoints.size(), nullptr);
      g.fromConnect = true;
      const auto window = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(kReportSeconds * s.timeScale));
      for (int i = 0; i < n; ++i) {
        std::make_shared<Mac>(g, static_cast<std::size_t>(i) % endpoints.size(), clock, macs.userId,
                              macs.dbIDs[static_cast<std::size_t>(i)], window, 1)
            ->start(window * i / n);
      }
      const auto start = Clock::now();
      g.io.run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf(
          "reconnect storm of %d Macs within %.0f s: %d dropped (%.1f %%), all done in %.1f s; "
          "connection to answer p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
          n, kReportSeconds * s.timeScale, g.failures, 100.0 * g.failures / n, seconds,
          percentile(g.latenciesMs, 0.5), percentile(g.latenciesMs, 0.99),
          percentile(g.latenciesMs, 1.0));
      std::fflush(stdout);
      if (g.latenciesMs.empty()) status = 1;
    }

    // Idle and slow connections beside the service, then new clients.
    {
      Generator g;
      g.servers = {endpoint};
      g.sessions = {firstSession(g, endpoint)};
      std::vector<std::shared_ptr<Hostile>> hostile;
      for (int i = 0; i < s.hostile; ++i) {
        hostile.push_back(std::make_shared<Hostile>(g, i % 2 == 1));
        hostile.back()->start();
      }
      g.io.run();  // every connection is open (and the slow ones sent half a header)
      std::vector<double> samples;
      for (int i = 0; i < 20; ++i) samples.push_back(newClientMs(endpoint));
      std::printf(
          "new client beside %d idle and slow connections (%zu open): median %.1f ms, max %.1f "
          "ms (target under %.0f ms)\n",
          s.hostile, server.connections(), percentile(samples, 0.5), percentile(samples, 1.0),
          kTargetMs);
      for (auto& connection : hostile) connection->close();
      SSL_SESSION_free(g.sessions.front());
    }
    for (auto& each : servers) each->stop();
    for (auto& thread : serving) thread.join();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
