// How many Macs tgservice serves: N simulated Macs, each on one kept TLS connection, send a
// usage report every 11 seconds of service time; the latency of every report is measured and the
// 99th percentile reported, and beside them a new client connects every half second and its
// time to the first answer (connection, full TLS handshake, answer) is reported. Then 2,000 idle
// and slow-header connections are opened beside the Macs and the time a new client needs for one
// request (connection, TLS handshake, answer) is measured. Every Mac has its device key bound and
// proves its reports as Wardend does: a first signed report opens a session (not counted in the
// figures, except in a storm, where it is what a restart costs), the others carry the session's
// keyed hash. The sessions are opened at random moments of a first interval; the measured rounds
// begin once every Mac has its session (the time that took is printed), each Mac keeping its
// moment in the interval, so that the figures are those of Macs reporting steadily.
//
// The instances are the tgservice program itself, each a process of its own, started afresh for
// every step; the Macs run in generator processes of their own (this program again, at most
// 10,000 Macs each, one Asio thread each, TLS sessions resumed), each Mac from a loopback address
// of its own as Macs come from homes of their own. So the figures beside the latencies are the
// service's alone, read from its processes: its CPU time during the measured rounds, and its
// resident memory at its highest less its memory before the Macs came, per connected Mac. The
// generators' CPU time, the PostgreSQL server's (its processes) and the load average are printed
// beside them.
//
//   tgservice_load_bench [--macs N] [--rounds R] [--time-scale S] [--hostile H] [--sweep]
//                        [--store sqlite|postgresql|postgresql-pair] [--db-pool N]
//                        [--login-flood K] [--storm K]
//
// --store picks the store: one instance on an SQLite file (the default), one instance on a
// throwaway PostgreSQL cluster, or two instances on that one database with the Macs spread over
// both (the figure then shows the cost of the shared store on the same cores).
// --login-flood K runs the Macs once more while K clients log in with a password without pause
// (each on a new connection), and reports the Macs' percentiles beside those without the flood.
// --storm K is a reconnect storm, as after a restart of the service: K Macs without a TLS session
// to resume connect within 11 seconds, shake hands in full and send one report each; reported are
// the Macs dropped and the time from connecting to the answer.
// --sweep raises N in steps of 2,500 up to 20,000 while the 99th percentile stays under 100 ms
// and no report fails, and reports the highest count served so. A step beyond what the instances
// can hold (each says so at start when the open-file limit lowers its connection cap) runs with
// as many Macs as they hold, and the sweep ends there.
#include "tests/bench/service/load_bench_support.h"

namespace {

using namespace tg::load_bench;

constexpr double kTargetMs = 100.0;
constexpr int kSweepStep = 2500;
constexpr int kSweepEnd = 20000;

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
};

// ---------------------------------------------------------------------------------------------
// The service (tgservice processes)

struct Instance {
  pid_t pid = -1;
  tcp::endpoint endpoint;
  std::size_t capacity = 0;  // the connections it holds
  long baseKB = 0;           // resident memory before the Macs came
};

// The bench's surroundings: where the program and its files are, the store.
struct Bench {
  Settings s;
  std::string self;  // this program, to run as a generator
  fs::path folder;   // the bench's files
  std::string db;    // the SQLite file or the PostgreSQL URL
  int instances = 1;
  std::string certFile;
  std::string keyFile;  // the service's TLS key
  fs::path deviceKey;   // the Macs' device key
  fs::path macsFile;
  pid_t storePid = 0;  // the PostgreSQL server's main process, or 0
  int registered = 0;
  std::int64_t userId = 0;
  std::string accessToken;
  int runs = 0;  // numbers the logs of instances and generators
};

constexpr std::size_t kAskedConnections = 100000;

// Starts one tgservice on a free port and waits until it listens.
std::optional<Instance> startInstance(Bench& b) {
  const fs::path log = b.folder / ("tgservice-" + std::to_string(++b.runs) + ".log");
  const pid_t pid =
      spawn({TG_SERVICE_PROGRAM, "--db", b.db, "--cert", b.certFile, "--key", b.keyFile, "--port",
             "0", "--time-scale", std::to_string(b.s.timeScale), "--max-devices", "1000000",
             "--max-connections", std::to_string(kAskedConnections), "--db-pool",
             std::to_string(b.s.dbPool)},
            log);
  if (pid < 0) return std::nullopt;
  Instance instance;
  instance.pid = pid;
  instance.capacity = kAskedConnections;
  const std::string listening = "tgservice listening on https://127.0.0.1:";
  for (int waited = 0; waited < 600; ++waited) {
    const std::string text = readText(log);
    if (const auto at = text.find(listening); at != std::string::npos) {
      const int port = std::atoi(text.c_str() + at + listening.size());
      instance.endpoint = {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
      // "--max-connections lowered from N to M to fit the open-file limit of L"
      if (const auto lowered = text.find(" to fit the open-file limit");
          lowered != std::string::npos) {
        const auto to = text.rfind(" to ", lowered - 1);
        instance.capacity = static_cast<std::size_t>(std::atol(text.c_str() + to + 4));
      }
      instance.baseKB = statusKB(pid, "VmRSS");
      return instance;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "tgservice did not start:\n%s\n", readText(log).c_str());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

void stopInstances(std::vector<Instance>& instances) {
  for (const auto& instance : instances) kill(instance.pid, SIGTERM);
  for (const auto& instance : instances) waitpid(instance.pid, nullptr, 0);
  instances.clear();
}

std::vector<Instance> startInstances(Bench& b) {
  std::vector<Instance> started;
  for (int i = 0; i < b.instances; ++i) {
    auto instance = startInstance(b);
    if (!instance) {
      stopInstances(started);
      return {};
    }
    started.push_back(*instance);
  }
  return started;
}

std::vector<tcp::endpoint> endpointsOf(const std::vector<Instance>& instances) {
  std::vector<tcp::endpoint> endpoints;
  for (const auto& instance : instances) endpoints.push_back(instance.endpoint);
  return endpoints;
}

// Registers Macs through the service code on the store itself (no instance runs meanwhile)
// until there are n, each with the device key bound, and writes the list the generators read.
bool registerMacs(Bench& b, int n, const tg::DeviceSigner& key) {
  if (b.registered >= n) return true;
  const auto database = tg::service::openDatabase(b.db, 1);
  tg::service::ScaledClock clock(b.s.timeScale);
  tg::service::ServiceOptions options;
  options.maxDevices = 1000000;
  tg::service::Service service(*database, clock, options);
  if (b.userId == 0) {
    const json account = json::parse(service
                                         .handle("POST", std::string(tep::kRegister),
                                                 json{{"firstname", "P"},
                                                      {"lastname", "Q"},
                                                      {"email", "bench@example.org"},
                                                      {"password", "bench password"}}
                                                     .dump(),
                                                 "")
                                         .body);
    b.userId = account["data"]["userId"];
    b.accessToken = account["data"]["accessToken"];
  }
  tg::service::ProofHeaders headers;
  headers.deviceKey = key.publicKeyHex();
  std::ofstream list(b.macsFile, std::ios::app);
  if (b.registered == 0) list << b.userId << "\n";
  for (; b.registered < n; ++b.registered) {
    const json setup =
        json::parse(service
                        .handle("POST", std::string(tep::kUpdateDeviceInfo),
                                json{{"userId", b.userId},
                                     {"uuid", "BENCH-MAC-" + std::to_string(b.registered)},
                                     {"accessToken", b.accessToken},
                                     {"childName", "Kid"},
                                     {"deviceName", "Mac"},
                                     {"timezone", "Europe/Berlin"}}
                                    .dump(),
                                "", "", headers)
                        .body);
    if (!setup.contains("data")) return false;
    list << setup["data"]["dbID"].get<std::int64_t>() << "\n";
  }
  return static_cast<bool>(list);
}

// ---------------------------------------------------------------------------------------------
// One round of Macs against running instances

struct RoundResult {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  int failures = 0;
  std::size_t reports = 0;
  int resumed = 0;
  double seconds = 0;         // from the first generator's start to the last one's end
  double openingSeconds = 0;  // from the first generator's start until every Mac had a session
  double kBPerMac = 0;        // the instances' resident memory at its highest, less before
  double serviceKB = 0;       // the instances' resident memory at its highest, in all
  double serviceCores = 0;    // the instances' CPU time per second of the measured rounds
  double storeCores = -1;     // the PostgreSQL server's likewise (its processes), or -1
  double generatorCores = 0;  // the generators' CPU time per second of the whole run
  double load = 0;            // the load average (1 minute) at the end
  // New clients beside the Macs (one every half second of the measured rounds): connection,
  // full TLS handshake and answer.
  std::vector<double> newClientMs;
  int newClientFailures = 0;
  // On SQLite: the write-ahead log's file at its largest, and the database file at the end.
  std::uintmax_t logBytes = 0;
  std::uintmax_t databaseBytes = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

double newClientMs(const tcp::endpoint& server);

RoundResult runMacs(Bench& b, const std::vector<Instance>& instances, int count, bool storm) {
  const int processes = (count + kMacsPerGenerator - 1) / kMacsPerGenerator;
  const double interval = kReportSeconds * b.s.timeScale;
  struct Running {
    pid_t pid;
    fs::path out;
  };
  std::vector<Running> running;
  const auto start = Clock::now();
  for (int p = 0; p < processes; ++p) {
    GeneratorTask t;
    t.servers = endpointsOf(instances);
    t.macsFile = b.macsFile;
    t.keyFile = b.deviceKey;
    t.out = b.folder / ("generator-" + std::to_string(++b.runs) + ".out");
    t.first = count * p / processes;
    t.count = count * (p + 1) / processes - t.first;
    t.total = count;
    t.rounds = b.s.rounds;
    t.timeScale = b.s.timeScale;
    t.storm = storm;
    const pid_t pid = spawn(t.arguments(b.self), fs::path(t.out).replace_extension(".log"));
    if (pid > 0) running.push_back({pid, t.out});
  }
  // The measured rounds begin once every Mac has opened its session in a first interval (a storm
  // has no such interval: all of it is measured).
  std::optional<std::vector<double>> cpuAtStart;
  std::optional<Clock::time_point> measuredFrom;
  // The instances' CPU time, then the PostgreSQL server's.
  const auto cpuNow = [&] {
    std::vector<double> cpu;
    for (const auto& instance : instances) cpu.push_back(cpuSeconds(instance.pid));
    cpu.push_back(b.storePid > 0 ? cpuSecondsWithChildren(b.storePid) : 0);
    return cpu;
  };
  if (storm) {
    cpuAtStart = cpuNow();
    measuredFrom = start;
  }
  // A generator that runs far beyond its rounds is stopped: its Macs count as failed. Sessions
  // that take far too long to open are not waited for.
  const auto measuredLength = std::chrono::duration<double>(interval * b.s.rounds * 2 + 120);
  const auto openedBy = start + std::chrono::duration<double>(interval * 3 + 120);
  auto deadline = openedBy + measuredLength;
  RoundResult r;
  std::atomic<bool> measuring{false};
  std::atomic<bool> probing{!storm};
  std::thread probe([&] {
    while (probing && !measuring) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = 0; probing; ++i) {
      try {
        r.newClientMs.push_back(newClientMs(instances[i % instances.size()].endpoint));
      } catch (const std::exception&) {
        ++r.newClientFailures;
      }
      for (int wait = 0; wait < 10 && probing; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
  std::vector<bool> ended(running.size(), false);
  std::vector<double> cpuAtEnd;
  const bool sqlite = b.s.store == "sqlite";
  const auto fileBytes = [](const std::string& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  for (std::size_t left = running.size(); left > 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sqlite) r.logBytes = std::max(r.logBytes, fileBytes(b.db + "-wal"));
    if (!cpuAtStart) {
      const bool allOpened = std::all_of(running.begin(), running.end(), [](const Running& g) {
        return fs::exists(fs::path(g.out).replace_extension(".opened"));
      });
      if (allOpened || Clock::now() > openedBy) {
        for (std::size_t i = 0; i < running.size(); ++i) {
          if (!ended[i]) kill(running[i].pid, SIGUSR1);
        }
        cpuAtStart = cpuNow();
        measuredFrom = Clock::now();
        r.openingSeconds = std::chrono::duration<double>(*measuredFrom - start).count();
        deadline = *measuredFrom + measuredLength;
        measuring = true;
      }
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (ended[i]) continue;
      if (Clock::now() > deadline) kill(running[i].pid, SIGKILL);
      if (waitpid(running[i].pid, nullptr, WNOHANG) == running[i].pid) {
        ended[i] = true;
        --left;
      }
    }
  }
  const auto end = Clock::now();
  cpuAtEnd = cpuNow();
  if (sqlite) r.databaseBytes = fileBytes(b.db);
  probing = false;
  probe.join();
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.load = loadAverage();
  if (cpuAtStart && measuredFrom && end > *measuredFrom) {
    const double measured = std::chrono::duration<double>(end - *measuredFrom).count();
    for (std::size_t i = 0; i < instances.size(); ++i) {
      r.serviceCores += (cpuAtEnd[i] - (*cpuAtStart)[i]) / measured;
    }
    if (b.storePid > 0) r.storeCores = (cpuAtEnd.back() - cpuAtStart->back()) / measured;
  }
  for (const auto& instance : instances) {
    const long peak = statusKB(instance.pid, "VmHWM");
    r.serviceKB += static_cast<double>(peak);
    r.kBPerMac += static_cast<double>(std::max(0L, peak - instance.baseKB)) / count;
  }
  std::vector<double> latencies;
  int reported = 0;
  for (const auto& generator : running) {
    std::ifstream out(generator.out);
    int failures = 0;
    int resumed = 0;
    double cpu = 0;
    if (!(out >> failures >> resumed >> cpu)) {
      std::fprintf(stderr, "a generator reported nothing: %s\n",
                   readText(fs::path(generator.out).replace_extension(".log")).c_str());
      continue;
    }
    ++reported;
    r.failures += failures;
    r.resumed += resumed;
    r.generatorCores += cpu / r.seconds;
    for (double ms = 0; out >> ms;) latencies.push_back(ms);
  }
  // Macs of generators that reported nothing (they could not start or were stopped) all failed.
  r.failures += count * (processes - reported) / std::max(1, processes);
  r.p50 = percentile(latencies, 0.5);
  r.p99 = percentile(latencies, 0.99);
  r.max = percentile(latencies, 1.0);
  r.reports = latencies.size();
  return r;
}

void printRound(const char* what, int n, const RoundResult& r, const Settings& s) {
  std::printf(
      "%s %d: %zu reports (%.0f per second), p50 %.1f ms, p99 %.1f ms, max %.1f ms, failures %d, "
      "TLS sessions resumed %d; service: %.2f cores, %.1f kB per connected Mac (%.0f MB at its "
      "highest); generators %.2f cores; load average %.1f; a new client beside them: median "
      "%.1f ms, max %.1f ms (%zu, %d failed)\n",
      what, n, r.reports, n / (kReportSeconds * s.timeScale), r.p50, r.p99, r.max, r.failures,
      r.resumed, r.serviceCores, r.kBPerMac, r.serviceKB / 1024, r.generatorCores, r.load,
      percentile(r.newClientMs, 0.5), percentile(r.newClientMs, 1.0), r.newClientMs.size(),
      r.newClientFailures);
  if (r.openingSeconds > 0) {
    std::printf("  every Mac had its session after %.1f s; the rounds measured followed\n",
                r.openingSeconds);
  }
  if (r.storeCores >= 0) std::printf("  PostgreSQL server beside them: %.2f cores\n", r.storeCores);
  if (r.databaseBytes > 0) {
    std::printf("  SQLite write-ahead log at its largest: %.1f MB (the database: %.1f MB)\n",
                static_cast<double>(r.logBytes) / 1e6, static_cast<double>(r.databaseBytes) / 1e6);
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Hostile connections, new clients, logins (from this process)

// Connections that take a place and send nothing (idle after the handshake) or half a header.
class Hostile : public std::enable_shared_from_this<Hostile> {
 public:
  Hostile(Generator& g, bool slow, asio::ip::address_v4 address)
      : g_(g), slow_(slow), address_(address), stream_(g.io, g.tls) {}
  void start() {
    if (g_.sessions[0] != nullptr) SSL_set_session(stream_.native_handle(), g_.sessions[0]);
    auto& socket = stream_.next_layer();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(address_, 0), ec);
    if (ec) return;
    socket.async_connect(g_.servers[0], [self = shared_from_this()](beast::error_code ec) {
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
  asio::ip::address_v4 address_;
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
    } else {
      return std::nullopt;
    }
  }
  if (s.macs < 1 || s.rounds < 1 || !(s.timeScale > 0) || s.hostile < 0 || s.dbPool < 1 ||
      s.loginFlood < 0 || s.storm < 0 ||
      (s.store != "sqlite" && s.store != "postgresql" && s.store != "postgresql-pair")) {
    return std::nullopt;
  }
  return s;
}

// The whole benchmark against running instances; the exit status.
int runBench(Bench& b, const tg::DeviceSigner& key) {
  const Settings& s = b.s;
  int status = 0;
  std::vector<int> counts;
  if (s.sweep) {
    for (int n = kSweepStep; n <= kSweepEnd; n += kSweepStep) counts.push_back(n);
  } else {
    counts.push_back(s.macs);
  }
  int best = 0;
  for (int n : counts) {
    if (!registerMacs(b, n, key)) return 1;
    auto instances = startInstances(b);
    if (instances.empty()) return 1;
    std::size_t capacity = 0;
    for (const auto& instance : instances) capacity += instance.capacity;
    const bool beyond = static_cast<std::size_t>(n) > capacity;
    if (beyond) {
      std::printf(
          "the instances hold %zu connections (the open-file limit): %d Macs instead of %d\n",
          capacity, static_cast<int>(capacity), n);
      n = static_cast<int>(capacity);
    }
    const RoundResult r = runMacs(b, instances, n, false);
    stopInstances(instances);
    printRound("macs", n, r, s);
    // A benchmark reports; it fails only when it could not run at all (no report answered).
    // Failed reports on a busy machine are a figure like the latencies.
    if (r.reports == 0) status = 1;
    if (r.p99 >= kTargetMs || r.failures > 0) break;
    best = n;
    if (beyond) break;
  }
  std::printf("highest count served with p99 under %.0f ms: %d Macs%s\n", kTargetMs, best,
              s.sweep ? "" : " (one step; --sweep for the highest)");
  std::fflush(stdout);

  // The same Macs again while clients log in without pause.
  if (s.loginFlood > 0 && best > 0) {
    auto instances = startInstances(b);
    if (instances.empty()) return 1;
    const auto endpoints = endpointsOf(instances);
    std::atomic<bool> flooding{true};
    std::atomic<int> loggedIn{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < s.loginFlood; ++i) {
      flood.emplace_back([&, i] {
        const tcp::endpoint& target = endpoints[static_cast<std::size_t>(i) % endpoints.size()];
        while (flooding) {
          const int answer = loginOnce(target);
          (answer == 200 ? loggedIn : refused).fetch_add(1);
        }
      });
    }
    const RoundResult r = runMacs(b, instances, best, false);
    flooding = false;
    for (auto& thread : flood) thread.join();
    stopInstances(instances);
    printRound("macs during a login flood", best, r, s);
    std::printf("%d login clients: %.1f logins per second answered (%d refused or failed)\n",
                s.loginFlood, loggedIn / r.seconds, refused.load());
    std::fflush(stdout);
  }

  // A reconnect storm: every Mac at once, none with a session to resume.
  if (s.storm > 0) {
    if (!registerMacs(b, s.storm, key)) return 1;
    auto instances = startInstances(b);
    if (instances.empty()) return 1;
    const RoundResult r = runMacs(b, instances, s.storm, true);
    stopInstances(instances);
    std::printf(
        "reconnect storm of %d Macs within %.0f s: %d dropped (%.1f %%), all done in %.1f s; "
        "connection to answer p50 %.1f ms, p99 %.1f ms, max %.1f ms; service %.2f cores\n",
        s.storm, kReportSeconds * s.timeScale, r.failures, 100.0 * r.failures / s.storm, r.seconds,
        r.p50, r.p99, r.max, r.serviceCores);
    std::fflush(stdout);
    // A storm is served whole: a Mac whose connection was dropped is a failure of the run.
    if (r.reports == 0 || r.failures > 0) status = 1;
  }

  // Idle and slow connections beside the service, then new clients.
  {
    auto instances = startInstances(b);
    if (instances.empty()) return 1;
    const tcp::endpoint endpoint = instances.front().endpoint;
    Generator g;
    g.servers = {endpoint};
    g.sessions = {firstSession(g, endpoint)};
    std::vector<std::shared_ptr<Hostile>> hostile;
    for (int i = 0; i < s.hostile; ++i) {
      hostile.push_back(std::make_shared<Hostile>(g, i % 2 == 1, clientAddress(2, i)));
      hostile.back()->start();
    }
    g.io.run();  // every connection is open (and the slow ones sent half a header)
    std::vector<double> samples;
    for (int i = 0; i < 20; ++i) samples.push_back(newClientMs(endpoint));
    std::printf(
        "new client beside %d idle and slow connections (the service holds %zu descriptors): "
        "median %.1f ms, max %.1f ms (target under %.0f ms)\n",
        s.hostile, openDescriptors(instances.front().pid), percentile(samples, 0.5),
        percentile(samples, 1.0), kTargetMs);
    for (auto& connection : hostile) connection->close();
    SSL_SESSION_free(g.sessions.front());
    stopInstances(instances);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--generate") return generatorMain(argc, argv);
  const auto settings = parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr,
                 "usage: tgservice_load_bench [--macs N] [--rounds R] [--time-scale S] "
                 "[--hostile H] [--sweep]\n"
                 "                            [--store sqlite|postgresql|postgresql-pair] "
                 "[--db-pool N] [--login-flood K] [--storm K]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!tg::service::initSecrets()) return 1;
  Bench b;
  b.s = *settings;
  b.self = fs::read_symlink("/proc/self/exe").string();
  // An instance holds up to 20,000 Macs and its generators 10,000 each.
  raiseFileLimit(kSweepEnd + 2000, false);

  tg::testing::ThrowawayCertificate certificate;
  b.certFile = certificate.certFile();
  b.keyFile = certificate.keyFile();
  b.folder =
      fs::temp_directory_path() / ("tgservice-load-" + std::to_string(std::random_device()()));
  fs::create_directories(b.folder);
  fs::permissions(b.folder, fs::perms::owner_all);
  b.deviceKey = b.folder / "device.key";
  b.macsFile = b.folder / "macs.txt";
  int status = 1;
  {
    // The Macs' device key (one serves them all), in a file the generators read.
    const auto key = tg::testing::TestDeviceKey::generate();
    std::ofstream(b.deviceKey) << key->seedFileText();
    // The store: an SQLite file, or a database of a throwaway PostgreSQL cluster that one or two
    // instances share.
    std::unique_ptr<tg::service::testing::ThrowawayPostgres> cluster;
    if (b.s.store == "sqlite") {
      b.db = (b.folder / "service.db").string();
    } else {
      cluster = std::make_unique<tg::service::testing::ThrowawayPostgres>();
      b.db = cluster->createDatabase();
      if (b.db.empty()) {
        std::fprintf(stderr, "no PostgreSQL cluster: %s\n", cluster->reason().c_str());
        return 1;
      }
      b.instances = b.s.store == "postgresql-pair" ? 2 : 1;
      b.storePid = cluster->serverPid();
    }
    std::printf("store: %s, %d instance(s), each a tgservice process\n", b.s.store.c_str(),
                b.instances);
    status = runBench(b, *key);
  }
  std::error_code ignored;
  fs::remove_all(b.folder, ignored);
  return status;
}
