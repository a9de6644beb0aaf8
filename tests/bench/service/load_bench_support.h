// What the load benchmark's processes share: the benchmark itself and the generator processes
// it starts (the same program, run with --generate), each Mac's loopback address, the state of
// one generator's Macs and what a generator is told, and the figures read off processes.
#pragma once

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/request_signature.h"
#include "common/testing/device_keys.h"
#include "common/testing/tls_certificate.h"
#include "service/open_database.h"
#include "service/secrets.h"
#include "service/service.h"
#include "service/service_clock.h"
#include "service/testing/throwaway_postgres.h"
namespace tg::load_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace tep = tg::endpoints;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kReportSeconds = 11.0;  // service time between two usage reports of a Mac
constexpr int kMacsPerGenerator = 10000;

// ---------------------------------------------------------------------------------------------
// Processes

// Starts program with its arguments, its standard output and error going to log.
pid_t spawn(const std::vector<std::string>& arguments, const fs::path& log);

// The whole text of a file; empty where it cannot be read.
std::string readText(const fs::path& file);

// A field of /proc/PID/status in kB (0 where it cannot be read).
long statusKB(pid_t pid, const char* field);

// The CPU time (user and system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid);

// The CPU time of a process and of its children (a PostgreSQL server and its backends).
double cpuSecondsWithChildren(pid_t parent);

// The descriptors a process holds open.
std::size_t openDescriptors(pid_t pid);

// The load average of the last minute.
double loadAverage();

// The open-file limit: the soft limit raised to the hard one, and the hard one raised where
// this process may (as root with the right to raise resource limits). Children inherit it.
void raiseFileLimit(std::size_t wanted, bool quiet);

// ---------------------------------------------------------------------------------------------
// The Macs (generator processes)

// The loopback address a Mac or another client connects from: one of its own for each.
inline asio::ip::address_v4 clientAddress(int network, int index) {
  return asio::ip::address_v4((127U << 24) | (static_cast<unsigned>(network) << 16) |
                              (static_cast<unsigned>(index / 250 % 256) << 8) |
                              static_cast<unsigned>(index % 250 + 1));
}

// The state the Macs and hostile connections of one process share: one io_context, one TLS
// client context with the session to resume, and the measured latencies.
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
  // Macs that have their session (or failed to open one), and those waiting for the measured
  // rounds to begin; `opened` is written once every Mac is there.
  int settled = 0;
  int macs = 0;
  std::vector<std::function<void(Clock::time_point)>> waiting;
  fs::path opened;
  int alive = 0;  // Macs that exist; allDone runs when the last one ends
  std::function<void()> allDone;
  // Whether a latency counts from connecting (connection and handshake included) rather than
  // from sending the report.
  bool fromConnect = false;
  int failures = 0;
  int resumed = 0;
};

// What one generator process is told: the instances, its share of the Macs, how they report.
struct GeneratorTask {
  std::vector<tcp::endpoint> servers;
  fs::path macsFile;  // the parent's id, then one Mac's dbID a line
  fs::path keyFile;   // the Macs' device key
  fs::path out;       // failures, resumed, CPU seconds, then the latencies, one a line
  int first = 0;      // the first of its Macs (their index among all)
  int count = 0;
  int total = 0;  // Macs of all generators together
  int rounds = 1;
  double timeScale = 1.0;
  bool storm = false;

  std::vector<std::string> arguments(const std::string& program) const {
    std::string ports;
    for (const auto& server : servers) {
      ports += (ports.empty() ? "" : ",") + std::to_string(server.port());
    }
    return {program,
            "--generate",
            ports,
            macsFile.string(),
            keyFile.string(),
            out.string(),
            std::to_string(first),
            std::to_string(count),
            std::to_string(total),
            std::to_string(rounds),
            std::to_string(timeScale),
            storm ? "storm" : "reports"};
  }
};

// A TLS session from one real exchange, for the others to resume.
SSL_SESSION* firstSession(Generator& g, const tcp::endpoint& server);

// The generator process (this program run with --generate): runs its Macs, then writes what it
// measured.
int generatorMain(int argc, char** argv);

}  // namespace tg::load_bench
