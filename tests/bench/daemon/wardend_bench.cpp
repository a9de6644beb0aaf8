// Runs Wardend's enforcement passes against stand-ins of the seam and reports, per pass, the
// daemon's own CPU time and the processes it would start on a Mac, and its resident memory once
// the passes have settled.
//
//   wardend_bench [--passes N]
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/layout.h"
#include "common/platform/defaults.h"
#include "common/platform/scripts.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/testing/sandbox_root.h"
#include "daemon/enforcement_loop.h"
#include "daemon/game_guard.h"
#include "daemon/self_repair.h"
#include "daemon/sensing.h"
#include "daemon/startup.h"
#include "daemon/wardend.h"

namespace {

using namespace tg;

// The stand-ins keep counts only, so that the memory measured is the daemon's own.
class CountingConsole final : public Console {
 public:
  void print(const std::string& line) override { bytes += line.size() + 1; }
  std::size_t bytes = 0;
};

class CountingCommands final : public Commands {
 public:
  std::optional<std::string> runShell(const std::string& commandLine) override {
    ++processes;
    if (commandLine == daemon::kAudioCheckCommand) return "no audio playing\n";
    if (commandLine.rfind("ioreg", 0) == 0) return "F00DCAFE-0000-4000-8000-000000000001\n";
    return std::string();
  }
  std::optional<std::string> runShellQuietly(const std::string& commandLine) override {
    return runShell(commandLine);
  }
  std::optional<std::string> runProgram(const std::string&,
                                        const std::vector<std::string>&) override {
    ++processes;
    return std::string();
  }
  ScriptOutcome executeAppleScript(const std::string& source) override {
    ++processes;  // osascript
    if (!browserTabs.empty() && source == scripts::isRunning("Google Chrome")) {
      return {ScriptOutcome::Kind::Ok, "Running", {}};
    }
    if (!browserTabs.empty() && source == scripts::allTabs("Google Chrome")) {
      return {ScriptOutcome::Kind::Ok, browserTabs, {}};
    }
    return {};
  }
  long processes = 0;
  // While not empty, Chrome runs with these tabs ("WINDOW<tab>ADDRESS" lines).
  std::string browserTabs;
};

// Answers every request with the policy and an allowing verdict, as the service does on a
// normal day.
class ServiceStandIn final : public Http {
 public:
  ServiceStandIn() {
    nlohmann::json data = {{"id", 7},
                           {"user_id", 11},
                           {"child_id", 13},
                           {"monitor_active", true},
                           {"device_active", true},
                           {"parameter_modified", false},
                           {"mainswitch_gaming", true},
                           {"mainswitch_youtube", false},
                           {"mainswitch_socialmedia", true},
                           {"screen_off_start", 1320},
                           {"screen_off_stop", 420},
                           {"extension_request", "NO"},
                           {"mainswitch_timer", 30},
                           {"latest_version", 1.0},
                           {"is_school_device", false},
                           {"mainSwitchAutoOnTime", -1440},
                           {"school_hour_start", -1440},
                           {"school_hour_stop", -1440},
                           {"mainSwitchAutoOffTime", -1440},
                           {"mainSwitchOnOff", 1765790000},
                           {"mandatoryBreakDuration", 15},
                           {"extensionAutoAllowed", false},
                           {"timezone", "Europe/Berlin"},
                           {"serverTime", 1765800000}};
    nlohmann::json answer = {
        {"PCMonitorInfo", {{"status", "success"}, {"errorCode", 0}, {"data", data}}},
        {"validateScreenTime",
         {{"status", "success"},
          {"data",
           {{"allowed", true},
            {"cumulativeAllowed", true},
            {"mandatoryBreakAllowed", true},
            {"lastUsed", 1765799990}}}}}};
    body_ = answer.dump();
  }
  Result<HttpAnswer> exchange(const std::string& url, const HttpHeaders&,
                              const std::string&) override {
    if (url.find(endpoints::kPCMonitorInfo) != std::string::npos) ++usageReports;
    return HttpAnswer{body_, {}};
  }
  // Usage reports only: the Mac's other requests (its protection when it changes) come at
  // moments of their own.
  long usageReports = 0;

 private:
  std::string body_;
};

class VirtualClock final : public Clock {
 public:
  double now() override { return now_; }
  double uptime() override { return uptime_; }
  void sleepFor(double seconds) override {
    now_ += seconds;
    uptime_ += seconds;
  }
  std::string localTimeZone() override { return "Etc/UTC"; }

 private:
  double now_ = 1'765'800'000;
  double uptime_ = 3600;
};

class StandInDesktop final : public Desktop {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override { return front; }
  double secondsSinceLastInput() override {
    ++idleQueries;  // ioreg on a Mac
    return idle;
  }
  bool isNetworkReachable() override { return true; }
  bool isAccessibilityTrusted() override { return true; }
  void showModalAlert(const std::string&) override {}
  std::optional<CodeSigningIdentity> codeSigningIdentity(const std::string&) override {
    ++signatureReads;  // codesign on a Mac
    return CodeSigningIdentity{"com.apple.Notes", ""};
  }
  double idle = 3;
  long idleQueries = 0;
  long signatureReads = 0;
  std::optional<FrontmostApplication> front;
};

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A line of a /proc/self file in kB ("VmRSS" of status, "Anonymous" of smaps_rollup).
long procKB(const char* file, const char* field) {
  std::ifstream status(file);
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

struct Figures {
  double cpuMicroseconds;
  double processes;
  double shells;
  double idleQueries;
  double signatureReads;
};

}  // namespace

int main(int argc, char** argv) {
  long passes = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(10L, std::atol(argv[i + 1]));
  }

  testing::SandboxRoot sandbox;
  // A complete installation, so that each pass's self-repair checks everything and copies nothing.
  for (const daemon::Component& c : daemon::kComponents) {
    for (std::string_view where : {c.installed, c.backup}) {
      if (c.bundle) {
        sandbox.makeFolder(where);
      } else {
        sandbox.write(where, std::string(c.name) + "\n", 0755);
      }
    }
  }
  // An installed Mac: the hosts file and the two block lists, so that the hosts check finds a
  // sound file on every pass and repairs nothing.
  sandbox.write("/etc/hosts", "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n");
  sandbox.write("/etc/pdomains.txt", "pornhub.com\nxvideos.com\nxnxx.com\nxhamster.com\n");
  sandbox.write("/etc/gdomains.txt", "miniclip.com\npoki.com\n");
  Settings settings = Settings::compiledDefaults();
  settings.root = sandbox.root().string();
  settings.serviceBaseURL = "https://service.test";
  CountingConsole console;
  CountingCommands commands;
  ServiceStandIn http;
  VirtualClock clock;
  FileDefaults defaults(sandbox.layout().defaultsFile("com.quorvel.Wardend"));
  StandInDesktop desktop;
  System system{console, commands, http, clock, defaults, desktop, settings, sandbox.layout()};
  // The heartbeat and the ticker are not started: the figures are those of the loop.
  daemon::Wardend wardend(system, [](std::string_view, std::function<void()>) {});

  try {
    daemon::runStartup(wardend);
    auto measure = [&](double idle, long count) {
      desktop.idle = idle;
      const long shells0 = commands.processes;
      const long idle0 = desktop.idleQueries;
      const long signatures0 = desktop.signatureReads;
      const long requests0 = http.usageReports;
      const double cpu0 = cpuSeconds();
      for (long i = 0; i < count; ++i) daemon::runPass(wardend);
      const double cpu = cpuSeconds() - cpu0;
      const double n = static_cast<double>(count);
      const double shells = static_cast<double>(commands.processes - shells0) / n;
      const double idleQueries = static_cast<double>(desktop.idleQueries - idle0) / n;
      const double signatureReads = static_cast<double>(desktop.signatureReads - signatures0) / n;
      if (idle < 31 && http.usageReports - requests0 != count) {
        std::fprintf(stderr, "every active pass should send one usage report\n");
        std::exit(1);
      }
      return Figures{cpu / n * 1e6, shells + idleQueries + signatureReads, shells, idleQueries,
                     signatureReads};
    };

    measure(3, passes / 10);  // warm-up: caches, allocator, defaults file
    const long rssWarm = procKB("/proc/self/status", "VmRSS");
    const Figures active = measure(3, passes);
    const Figures idle = measure(45, passes);
    // The child at work: an application in front (known, so the App Store is not asked) and a
    // browser with two windows of twenty tabs, none of them blocked. The game guard reads the
    // signature of the application once, the tab guard every tab on every pass.
    (void)defaults.setText(daemon::kKnownApps,
                           std::string(daemon::kIdentitiesFollow) + ";com.apple.Notes/-:notListed");
    desktop.front =
        FrontmostApplication{500, "Notes", "/Applications/Notes.app", "com.apple.Notes"};
    for (int window = 1; window <= 2; ++window) {
      for (int tab = 0; tab < 20; ++tab) {
        commands.browserTabs += std::to_string(window) + "\thttps://en.wikipedia.org/wiki/Page_" +
                                std::to_string(tab) + "\n";
      }
    }
    measure(3, passes / 10);
    const Figures busy = measure(3, passes);
    const long rssSteady = procKB("/proc/self/status", "VmRSS");
    const long rssPeak = procKB("/proc/self/status", "VmHWM");
    const long anonymous = procKB("/proc/self/smaps_rollup", "Anonymous");

    std::printf("Wardend enforcement passes against stand-ins: %ld active and %ld idle passes\n",
                passes, passes);
    std::printf(
        "active pass: CPU %.1f us, processes started %.1f (%.1f shell or script, %.1f "
        "idle-time queries)\n",
        active.cpuMicroseconds, active.processes, active.shells, active.idleQueries);
    std::printf(
        "idle pass:   CPU %.1f us, processes started %.1f (%.1f shell or script, %.1f "
        "idle-time queries)\n",
        idle.cpuMicroseconds, idle.processes, idle.shells, idle.idleQueries);
    std::printf(
        "busy pass:   CPU %.1f us, processes started %.1f (%.1f shell or script, %.1f "
        "idle-time queries, %.3f signature reads) with an application in front and 40 tabs\n",
        busy.cpuMicroseconds, busy.processes, busy.shells, busy.idleQueries, busy.signatureReads);
    std::printf(
        "resident memory: %.2f MB steady (%.2f MB after warm-up, peak %.2f MB, of it "
        "%.2f MB private anonymous); target at most 10 MB: %s\n",
        rssSteady / 1024.0, rssWarm / 1024.0, rssPeak / 1024.0, anonymous / 1024.0,
        rssSteady <= 10 * 1024 ? "met" : "NOT met");
    std::printf("(the HTTP client and its TLS libraries are stood in for here and not counted)\n");
  } catch (const daemon::DaemonExit&) {
    std::fprintf(stderr, "the daemon ended during the benchmark\n");
    return 1;
  }
  return 0;
}
