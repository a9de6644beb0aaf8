// The generator processes of the load benchmark: each runs its share of the Macs, every Mac on
// one kept TLS connection of its own, and writes the latencies it measured.
#include "tests/bench/service/load_bench_support.h"

namespace tg::load_bench {

namespace {

class Mac : public std::enable_shared_from_this<Mac> {
 public:
  Mac(Generator& g, const tg::DeviceSigner& key, std::size_t instance,
      const tg::service::ServiceClock& clock, std::int64_t userId, std::int64_t dbID,
      asio::ip::address_v4 address, Clock::duration interval, int rounds)
      : g_(g),
        key_(key),
        instance_(instance),
        clock_(clock),
        userId_(userId),
        dbID_(dbID),
        address_(address),
        interval_(interval),
        rounds_(rounds),
        stream_(g.io, g.tls),
        timer_(g.io) {
    ++g_.alive;
  }
  ~Mac() {
    if (--g_.alive == 0 && g_.allDone) g_.allDone();
  }
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  void start(Clock::duration delay) {
    phase_ = delay;
    next_ = Clock::now() + delay;
    SSL_SESSION* session = g_.sessions[instance_];
    if (session != nullptr) SSL_set_session(stream_.native_handle(), session);
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code) {
      self->connected_ = Clock::now();
      auto& socket = self->stream_.next_layer();
      beast::error_code ec;
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind(tcp::endpoint(self->address_, 0), ec);
      if (ec) return self->fail();
      const tcp::endpoint& server = self->g_.servers[self->instance_];
      socket.async_connect(server, [self](beast::error_code ec) {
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
      request_.set(tg::kRequestSignatureHeader, key_.sign("POST", path, time, request_.body()));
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
      session_ = key_.joinSession(response_[tg::kSessionOfferHeader]);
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
      beast::error_code ignored;
      stream_.next_layer().close(ignored);
      return;
    }
    if (opening && !g_.fromConnect) {
      // The measured rounds begin together once every Mac has its session; this one keeps its
      // moment in the interval.
      g_.waiting.push_back([self = shared_from_this()](Clock::time_point begin) {
        self->next_ = begin + self->phase_;
        self->timer_.expires_at(self->next_);
        self->timer_.async_wait([self](beast::error_code) { self->report(); });
      });
      settle();
      return;
    }
    next_ += interval_;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->report(); });
  }

  void fail() {
    ++g_.failures;
    beast::error_code ignored;
    stream_.next_layer().close(ignored);
    if (!session_ && !g_.fromConnect) settle();
  }

  // This Mac is ready for the measured rounds (or out of them): the generator says so once all
  // its Macs are.
  void settle() {
    if (++g_.settled == g_.macs) std::ofstream(g_.opened) << "opened\n";
  }

  Generator& g_;
  const tg::DeviceSigner& key_;
  std::size_t instance_;
  const tg::service::ServiceClock& clock_;
  std::int64_t userId_;
  std::int64_t dbID_;
  asio::ip::address_v4 address_;
  Clock::duration interval_;
  int rounds_;
  int done_ = 0;
  Clock::duration phase_{};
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

}  // namespace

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

int generatorMain(int argc, char** argv) {
  if (argc != 12) return 2;
  GeneratorTask t;
  std::istringstream ports(argv[2]);
  for (std::string port; std::getline(ports, port, ',');) {
    t.servers.emplace_back(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(std::stoi(port)));
  }
  t.macsFile = argv[3];
  t.keyFile = argv[4];
  t.out = argv[5];
  t.first = std::stoi(argv[6]);
  t.count = std::stoi(argv[7]);
  t.total = std::stoi(argv[8]);
  t.rounds = std::stoi(argv[9]);
  t.timeScale = std::stod(argv[10]);
  t.storm = std::string(argv[11]) == "storm";
  signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  raiseFileLimit(0, true);
  auto key = tg::DeviceSigner::fromFile(t.keyFile);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  std::ifstream macs(t.macsFile);
  std::int64_t userId = 0;
  macs >> userId;
  std::vector<std::int64_t> dbIDs;
  for (std::int64_t id = 0; macs >> id;) dbIDs.push_back(id);
  if (static_cast<int>(dbIDs.size()) < t.first + t.count) return 1;

  tg::service::ScaledClock clock(t.timeScale);
  Generator g;
  g.servers = t.servers;
  g.fromConnect = t.storm;
  g.macs = t.count;
  g.opened = fs::path(t.out).replace_extension(".opened");
  // The bench starts the measured rounds of all generators at once with SIGUSR1, once each has
  // written that its Macs have their sessions.
  asio::signal_set begin(g.io, SIGUSR1);
  if (!t.storm) {
    begin.async_wait([&g](beast::error_code ec, int) {
      if (ec) return;
      const auto now = Clock::now();
      for (auto& start : g.waiting) start(now);
      g.waiting.clear();
    });
  }
  for (const auto& server : g.servers) {
    g.sessions.push_back(t.storm ? nullptr : firstSession(g, server));
  }
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kReportSeconds * t.timeScale));
  std::mt19937 random(static_cast<unsigned>(t.first) + 7);
  std::uniform_int_distribution<Clock::rep> spread(0, interval.count() - 1);
  for (int i = t.first; i < t.first + t.count; ++i) {
    // A storm's Macs come one after the other over the interval; the others at random moments.
    const Clock::duration delay =
        t.storm ? interval * i / t.total : Clock::duration(spread(random));
    std::make_shared<Mac>(g, *key, static_cast<std::size_t>(i) % g.servers.size(), clock, userId,
                          dbIDs[static_cast<std::size_t>(i)], clientAddress(1, i), interval,
                          t.storm ? 1 : t.rounds)
        ->start(delay);
  }
  // The run ends with the last Mac; the wait for the signal is not one.
  g.allDone = [&begin] { begin.cancel(); };
  g.io.run();
  g.allDone = nullptr;
  for (SSL_SESSION* session : g.sessions) SSL_SESSION_free(session);
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const double cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  std::ofstream out(t.out);
  out << g.failures << "\n" << g.resumed << "\n" << cpu << "\n";
  for (const double ms : g.latenciesMs) out << ms << "\n";
  return out ? 0 : 1;
}
}  // namespace tg::load_bench
