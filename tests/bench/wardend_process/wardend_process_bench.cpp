// Runs the real Wardend on a simulated Mac against tgservice over HTTPS on 127.0.0.1, both on an
// accelerated clock, and reports the daemon's own CPU time per pass (user and system time of its
// process, the commands it starts left out; in all and per thread), its resident, proportional
// and private memory, whether its private memory grows from pass to pass, and how often it
// replaced its kept policy file (each replacement a flush of the file to the disk).
//
//   wardend_process_bench [--passes N] [--warmup N] [--time-scale S] [--free-time]
//                         [--idle-close SECONDS] [--wardend FILE] [--growth-tolerance KB]
//                         [--check]
//
// --free-time has the parent switch monitoring off before the daemon starts, so every pass is
// one of free time. --idle-close puts a relay in front of the service that closes a connection
// once it has been idle for that many seconds of the Mac's clock, as many web servers do
// between requests; every pass then has to connect anew. --check makes the exit status say
// whether the targets were met: at most 5 ms of own CPU time per pass and no growth of private
// memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/layout.h"
#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tg::sim::readWholeFile;
using tg::sim::testing::eventually;
using tg::sim::testing::runCommand;
using tg::sim::testing::SimulatedMac;
using tg::system_test::childOf;
using tg::system_test::ChildProcess;
using tg::system_test::countOccurrences;
using tg::system_test::registerParent;
using tg::system_test::ServiceConnection;
using tg::system_test::ServiceProcess;
using tg::system_test::TemporaryFolder;

constexpr double kTargetMillisecondsPerPass = 5;
// Printed by the daemon at the end of start-up and at the end of every pass.
constexpr const char* kPassEndLine = "here we go againg";
// With monitoring off the passes are free-mode passes, which stay inside free mode: this line
// ends its entry and every free-mode pass of an active child.
constexpr const char* kFreePassEndLine = "game on";

struct Options {
  long passes = 30;
  long warmup = 3;
  double timeScale = 0.05;
  bool freeTime = false;
  bool check = false;
  double idleCloseSeconds = 0;  // 0: the service's own keep-alive
  long growthToleranceKB = 64;
  std::string wardend = WARDEND_PATH;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--free-time") {
      o.freeTime = true;
    } else if (option == "--check") {
      o.check = true;
    } else if (option == "--passes" && hasValue) {
      o.passes = std::stol(argv[++i]);
    } else if (option == "--warmup" && hasValue) {
      o.warmup = std::stol(argv[++i]);
    } else if (option == "--time-scale" && hasValue) {
      o.timeScale = std::stod(argv[++i]);
    } else if (option == "--idle-close" && hasValue) {
      o.idleCloseSeconds = std::stod(argv[++i]);
    } else if (option == "--wardend" && hasValue) {
      o.wardend = argv[++i];
    } else if (option == "--growth-tolerance" && hasValue) {
      o.growthToleranceKB = std::stol(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  if (o.passes < 1 || o.warmup < 1 || !(o.timeScale > 0) || o.growthToleranceKB < 0 ||
      o.idleCloseSeconds < 0)
    return std::nullopt;
  return o;
}

// Sends the program the signal and waits up to 10 seconds for its end.
void stop(ChildProcess& program, int signal) {
  ::kill(program.pid(), signal);
  (void)program.waitFor(10);
}

// A TCP relay on 127.0.0.1 in front of the service that closes each connection once neither
// side has sent anything for the idle time. TLS passes through it untouched.
class IdleClosingRelay {
 public:
  IdleClosingRelay(int servicePort, double idleSeconds)
      : servicePort_(servicePort), idleMilliseconds_(static_cast<int>(idleSeconds * 1000)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the relay could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~IdleClosingRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  IdleClosingRelay(const IdleClosingRelay&) = delete;
  IdleClosingRelay& operator=(const IdleClosingRelay&) = delete;

  int port() const { return port_; }
  long connections() const { return connections_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // One connection at a time: the daemon's exchanges follow one another.
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(servicePort_);
      if (service >= 0 &&
          ::connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        relay(client, service);
      }
      if (service >= 0) ::close(service);
      ::close(client);
    }
  }

  void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_ && ::poll(fds, 2, idleMilliseconds_) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || !writeAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
      }
    }
  }

  static bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int servicePort_;
  int idleMilliseconds_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> connections_{0};
  std::thread thread_;
};

// Counts the times a file is written anew the way the daemon writes its kept policy: a
// temporary file ".NAME.XXXXXX" made beside it, then renamed over it. Each write creates one
// temporary file under a name of its own, so each is one IN_CREATE event of the folder; the
// renames all carry the file's own name, and the kernel merges such events when they queue up
// unread. Broken when the folder itself went away or events were lost, since the count would
// then be short.
class FileReplacements {
 public:
  explicit FileReplacements(const fs::path& file)
      : temporaryPrefix_("." + file.filename().string() + ".") {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.parent_path().c_str(),
                                       IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      throw std::runtime_error("cannot watch " + file.parent_path().string());
    }
  }
  ~FileReplacements() { ::close(fd_); }
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;

  // The replacements so far, reading the events queued since the last look.
  long count() {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          broken_ = true;
        } else if ((event->mask & IN_CREATE) && event->len > 0 &&
                   std::string_view(event->name).starts_with(temporaryPrefix_)) {
          ++count_;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }
  bool broken() const { return broken_; }

 private:
  std::string temporaryPrefix_;
  int fd_ = -1;
  long count_ = 0;
  bool broken_ = false;
};

std::string programOf(pid_t pid) {
  const std::string cmdline = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

// User plus system time of the process itself, its threads included (ended ones as well), the
// processes it started left out.
std::optional<double> cpuSecondsOf(const std::string& statFile) {
  const std::string stat = readWholeFile(statFile);
  const auto afterName = stat.rfind(')');
  if (afterName == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(afterName + 1));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // After the name: state (field 3), ... utime (field 14), stime (field 15).
  if (f.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12]));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> ownCPUSeconds(pid_t pid) {
  return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat");
}

// User plus system time of each thread of the process that runs now, by thread id: thread ids
// grow, so their order is the order in which the threads were started (the main loop, the
// heartbeat, the server-clock ticker).
std::map<long, double> threadCPUSeconds(pid_t pid) {
  std::map<long, double> seconds;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    const std::string name = task.path().filename().string();
    if (auto cpu = cpuSecondsOf((task.path() / "stat").string())) seconds[std::stol(name)] = *cpu;
  }
  return seconds;
}

struct Memory {
  long residentKB = 0;
  long proportionalKB = 0;
  long privateKB = 0;
  // The part of private memory the daemon wrote (heap and stacks): unlike the clean pages of
  // its program and libraries, which the system may drop and read again, it only grows when the
  // daemon keeps more.
  long privateDirtyKB = 0;
};

std::optional<Memory> memoryOf(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return std::nullopt;
  std::map<std::string, long> kB;
  std::string name;
  long value = 0;
  std::string unit;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    if (fields >> name >> value) kB[name] = value;
  }
  if (!kB.count("Rss:")) return std::nullopt;
  return Memory{kB["Rss:"], kB["Pss:"], kB["Private_Clean:"] + kB["Private_Dirty:"],
                kB["Private_Dirty:"]};
}

// Counts whole lines of a growing log file, reading only what was added since the last look.
class LineCounter {
 public:
  LineCounter(fs::path file, std::string line) : file_(std::move(file)), line_(std::move(line)) {}
  long count() {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (auto end = added.find('\n'); end != std::string::npos; end = added.find('\n', start)) {
      if (added.compare(start, end - start, line_) == 0) ++count_;
      start = end + 1;
    }
    offset_ += start;
    return count_;
  }

 private:
  fs::path file_;
  std::string line_;
  std::size_t offset_ = 0;
  long count_ = 0;
};

std::string lastLines(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
    at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "wardend_process_bench: %s\n", why.c_str());
  return 1;
}

// The parent's account and the simulated Mac registered to it; answers the device's id and
// the parent's token.
std::optional<std::pair<std::int64_t, std::string>> registerMac(ServiceConnection& connection,
                                                                const std::string& uuid) {
  const json account = registerParent(connection);
  if (account.value("status", "") != "success") return std::nullopt;
  const std::int64_t userId = account["data"]["userId"];
  const std::string token = account["data"]["accessToken"];
  const json device = tg::system_test::registerMac(connection, userId, token, uuid);
  if (device.value("status", "") != "success") return std::nullopt;
  return std::make_pair(device["data"]["dbID"].get<std::int64_t>(), token);
}

bool switchMonitoringOff(ServiceConnection& connection, std::int64_t dbID,
                         const std::string& token) {
  const json answer = connection.post("/api/devices/" + std::to_string(dbID) + "/policy",
                                      {{"monitor_active", false}}, token);
  return answer.value("status", "") == "success";
}

void copyExecutable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// The child at the keyboard: an input event every few seconds of the Mac's clock, so that every
// report carries a new moment of use, as while a child types or plays.
class ChildAtTheKeyboard {
 public:
  ChildAtTheKeyboard(const SimulatedMac& mac, double timeScale)
      : thread_([this, &mac, timeScale] {
          const auto every = std::chrono::duration<double>(std::max(3 * timeScale, 0.05));
          while (!stop_) {
            (void)mac.macsim("input");
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~ChildAtTheKeyboard() {
    stop_ = true;
    thread_.join();
  }
  ChildAtTheKeyboard(const ChildAtTheKeyboard&) = delete;
  ChildAtTheKeyboard& operator=(const ChildAtTheKeyboard&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int run(const Options& options) {
  const std::string scale = std::to_string(options.timeScale);
  TemporaryFolder work("tg-wardend-bench");
  const tg::testing::ThrowawayCertificate certificate;
  if (!certificate.ok()) return fail("openssl could not make a certificate");

  ServiceProcess service(work.path(), certificate, scale);
  if (!service.started()) return fail("tgservice did not start");
  const int port = service.port();
  if (port == 0) return fail("tgservice: " + service.output());
  std::optional<IdleClosingRelay> relay;
  if (options.idleCloseSeconds > 0)
    relay.emplace(port, options.idleCloseSeconds * options.timeScale);
  const int daemonPort = relay ? relay->port() : port;

  SimulatedMac mac(scale);
  // The child watches a video and types: every pass reports new use and runs the guards.
  mac.macsim("sound on");
  const ChildAtTheKeyboard keyboard(mac, options.timeScale);
  const auto identity = runCommand(std::string(tg::kDeviceUUIDCommand));
  const std::string uuid = identity.out.substr(0, identity.out.find('\n'));
  if (identity.status != 0 || uuid.empty()) return fail("the Mac has no platform UUID");

  ServiceConnection connection(port, certificate.certFile());
  const auto registered = registerMac(connection, uuid);
  if (!registered) return fail("the Mac could not be registered with tgservice");
  if (options.freeTime && !switchMonitoringOff(connection, registered->first, registered->second))
    return fail("the parent could not switch monitoring off");

  // The daemon and its block lists where an installation keeps them.
  const fs::path daemon = mac.path("/etc/Wardend");
  copyExecutable(options.wardend, daemon);
  for (const char* list : {"gdomains.txt", "pdomains.txt"}) {
    fs::copy_file(fs::path(PACKAGING_DIR) / list, mac.path(std::string("/etc/") + list),
                  fs::copy_options::overwrite_existing);
  }

  // As root the daemon runs in a PID namespace of its own, so that its "killall" reaches no
  // other process of the machine.
  std::vector<std::string> argv;
  const bool namespaced =
      ::geteuid() == 0 && runCommand("unshare --pid --fork --mount-proc true").status == 0;
  if (namespaced) argv = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  for (const std::string& a : {std::string(MACSIM_PATH), std::string("init"), daemon.string()})
    argv.push_back(a);
  const fs::path daemonLog = work.path() / "wardend.log";
  ChildProcess launcher(argv, daemonLog,
                        {"TALLYGUARD_SERVICE_URL=https://127.0.0.1:" + std::to_string(daemonPort),
                         "TALLYGUARD_CA_FILE=" + certificate.certFile(),
                         // The App Store search goes nowhere: no request leaves the machine.
                         "TALLYGUARD_APPSTORE_URL=https://127.0.0.1:9"});
  std::optional<pid_t> pid;
  const bool found = eventually(
      [&] {
        std::optional<pid_t> init = namespaced ? childOf(launcher.pid()) : launcher.pid();
        pid = init ? childOf(*init) : std::nullopt;
        return pid && programOf(*pid) == daemon.string();
      },
      15);
  if (!found) return fail("Wardend did not start:\n" + readWholeFile(daemonLog));

  // The first line ends start-up (or the entry into free mode); each further one ends a pass.
  LineCounter passEnds(daemonLog, options.freeTime ? kFreePassEndLine : kPassEndLine);
  const double realSecondsPerPass = 25 * options.timeScale;
  const auto reach = [&](long passes) {
    const double limit = 60 + 4 * realSecondsPerPass * static_cast<double>(passes);
    return eventually([&] { return passEnds.count() >= 1 + passes; }, limit);
  };
  const auto diedOrStalled = [&](const std::string& when) {
    return fail("Wardend " + std::string(tg::sim::isProcessAlive(*pid) ? "stalled" : "ended") +
                " " + when + "; the end of its log:\n" + lastLines(readWholeFile(daemonLog), 30));
  };
  if (!reach(options.warmup)) return diedOrStalled("before the measured passes");
  // By now the daemon has kept the policy of its first answers, so the folder is there.
  const fs::path keptPolicy = mac.path(std::string(tg::paths::kKeptPolicy));
  if (!fs::exists(keptPolicy)) return fail("Wardend kept no policy in " + keptPolicy.string());
  FileReplacements policyWrites(keptPolicy);

  const std::size_t reportsBefore =
      countOccurrences(service.output(), std::string(tg::endpoints::kPCMonitorInfo));
  const long connectionsBefore = relay ? relay->connections() : 0;
  const auto startedAt = std::chrono::steady_clock::now();
  const long firstPass = passEnds.count() - 1;
  const long policyWritesBefore = policyWrites.count();
  const std::optional<double> cpuBefore = ownCPUSeconds(*pid);
  const std::map<long, double> threadsBefore = threadCPUSeconds(*pid);
  const std::optional<Memory> memoryBefore = memoryOf(*pid);
  if (!cpuBefore || !memoryBefore) return fail("cannot read the process figures of Wardend");

  // Private memory at checkpoints spread over the measured passes.
  std::vector<long> privateKB{memoryBefore->privateDirtyKB};
  const long checkpoints = std::min<long>(options.passes, 10);
  for (long c = 1; c <= checkpoints; ++c) {
    if (!reach(firstPass + options.passes * c / checkpoints))
      return diedOrStalled("during the measured passes");
    const std::optional<Memory> now = memoryOf(*pid);
    if (!now) return diedOrStalled("during the measured passes");
    privateKB.push_back(now->privateDirtyKB);
    (void)policyWrites.count();  // keeps the event queue short
  }
  const long measuredPasses = passEnds.count() - 1 - firstPass;
  const std::optional<double> cpuAfter = ownCPUSeconds(*pid);
  const std::map<long, double> threadsAfter = threadCPUSeconds(*pid);
  const std::optional<Memory> memoryAfter = memoryOf(*pid);
  const long keptPolicyWrites = policyWrites.count() - policyWritesBefore;
  const double realSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  const std::string requests = service.output();
  const std::size_t reports =
      countOccurrences(requests, std::string(tg::endpoints::kPCMonitorInfo)) - reportsBefore;
  const std::size_t failures = countOccurrences(requests, " failure");
  const long connections = relay ? relay->connections() - connectionsBefore : 0;
  if (!cpuAfter || !memoryAfter) return diedOrStalled("at the end of the measured passes");
  if (policyWrites.broken()) return fail("the kept policy's folder went away or events were lost");

  stop(launcher, namespaced ? SIGKILL : SIGTERM);
  ::kill(service.pid(), SIGTERM);
  (void)service.waitFor(10);

  const double msPerPass =
      1000 * (*cpuAfter - *cpuBefore) / static_cast<double>(std::max(measuredPasses, 1L));
  const long growthKB = privateKB.back() - privateKB.front();
  const bool grows = growthKB > options.growthToleranceKB;
  const bool cpuMet = msPerPass <= kTargetMillisecondsPerPass;

  std::printf("Wardend %s, %s, time scale %s%s\n", options.wardend.c_str(),
              options.freeTime ? "monitoring off (free time)" : "monitoring on, child active",
              scale.c_str(), namespaced ? ", own PID namespace" : "");
  std::printf("passes measured: %ld after %ld warm-up passes; %.1f s of the Mac's clock each\n",
              measuredPasses, options.warmup,
              realSeconds / options.timeScale / static_cast<double>(measuredPasses));
  std::printf("requests to PCMonitorInfo.php: %zu (%.2f per pass); failed requests: %zu\n", reports,
              static_cast<double>(reports) / static_cast<double>(measuredPasses), failures);
  if (relay) {
    std::printf("the service closes connections idle for %.1f s: %ld connections opened\n",
                options.idleCloseSeconds, connections);
  }
  std::printf("own CPU time: %.0f ms in all, %.2f ms per pass (target at most %.0f ms): %s\n",
              1000 * (*cpuAfter - *cpuBefore), msPerPass, kTargetMillisecondsPerPass,
              cpuMet ? "met" : "missed");
  // Threads that ran through the whole measurement; short-lived ones count only in the total.
  std::printf("own CPU time per pass of the threads in the order they started (ms):");
  for (const auto& [thread, after] : threadsAfter) {
    const auto before = threadsBefore.find(thread);
    if (before == threadsBefore.end()) continue;
    std::printf(" %.2f", 1000 * (after - before->second) /
                             static_cast<double>(std::max(measuredPasses, 1L)));
  }
  std::printf("\n");
  std::printf("memory: resident %ld kB, proportional %ld kB, private %ld kB (%ld kB written)\n",
              memoryAfter->residentKB, memoryAfter->proportionalKB, memoryAfter->privateKB,
              memoryAfter->privateDirtyKB);
  std::printf("written private memory at the checkpoints (kB):");
  for (long kB : privateKB) std::printf(" %ld", kB);
  std::printf("\nwritten private memory growth: %+ld kB over %ld passes (tolerance %ld kB): %s\n",
              growthKB, measuredPasses, options.growthToleranceKB, grows ? "grows" : "none");
  // The daemon flushes the new kept policy file to the disk before it takes the name, and not
  // the folder after: one fsync a write.
  const double writesPer100 =
      100.0 * static_cast<double>(keptPolicyWrites) / static_cast<double>(measuredPasses);
  std::printf("kept policy writes: %ld over %ld passes, %.1f per 100 passes (%.1f fsyncs)\n",
              keptPolicyWrites, measuredPasses, writesPer100, writesPer100);
  if (failures != 0) return fail("tgservice answered failures:\n" + requests);
  return options.check && (!cpuMet || grows) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: wardend_process_bench [--passes N] [--warmup N] [--time-scale S] "
                 "[--free-time] [--wardend FILE] [--growth-tolerance KB] [--check]\n");
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
