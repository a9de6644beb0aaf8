// Times the domain blocker on a hosts file of realistic worst size: a 100,000-domain adult list
// and every category blocked.
//
//   blockDomains  switching every category on from the base file, beside the time `cat` takes
//                 to write the same bytes in the same folder (and `cat` followed by `sync` of the
//                 file, since the blocker flushes each file it writes to disk)
//   verifyHostsFile  on the intact file, categories on and off
//
//   hosts_bench [--runs N] [--domains N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/layout.h"
#include "common/testing/test_system.h"
#include "daemon/domain_blocker.h"
#include "daemon/wardend.h"

namespace {

using namespace tg;
using Clock = std::chrono::steady_clock;

// The CPU time of this process alone, the figure a busy machine disturbs least.
double cpuMilliseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Wall time of the work; its CPU time is added to `cpu` when given.
double millisecondsOf(const std::function<void()>& work, std::vector<double>* cpu = nullptr) {
  const double cpuStart = cpuMilliseconds();
  const auto start = Clock::now();
  work();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (cpu != nullptr) cpu->push_back(cpuMilliseconds() - cpuStart);
  return wall;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string adultList(int domains) {
  std::string list = "pornhub.com\n";
  char line[64];
  for (int i = 1; i < domains; ++i) {
    // Fourteen characters, about the length of a real domain of the list.
    std::snprintf(line, sizeof line, "site%06d.com\n", i);
    list += line;
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int domains = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--domains") == 0) domains = std::max(1, std::atoi(argv[i + 1]));
  }

  testing::TestSystem t;
  daemon::Wardend w(t.system, [](std::string_view, std::function<void()>) {});
  const testing::SandboxRoot& box = t.sandbox;
  const std::string stock =
      "##\n# Host Database\n#\n127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n"
      "::1             localhost\n";
  box.write("/etc/pdomains.txt", adultList(domains));
  box.write("/etc/gdomains.txt", "miniclip.com\npoki.com\ncrazygames.com\ny8.com\n");
  box.write("/etc/og_hosts_backup", stock);
  box.write("/etc/hosts", stock);
  w.policy.PCStatus = true;
  daemon::writeBaseHosts(w);
  const std::string base = *box.read("/etc/hosts");

  w.policy.mainSwitchGaming = w.policy.mainSwitchYoutube = w.policy.mainSwitchSocialMedia = true;
  std::vector<double> block, blockCpu, cat, catSync;
  std::string blocked;
  const std::string copyFrom = box.path("/private/tmp/hosts-source").string();
  const std::string copyTo = box.path("/etc/hosts-by-cat").string();
  for (int run = 0; run < runs; ++run) {
    box.write("/etc/hosts", base);
    box.write("/etc/hostsBackup", base);
    block.push_back(millisecondsOf([&] { daemon::blockDomains(w); }, &blockCpu));
    blocked = *box.read("/etc/hosts");
    box.write("/private/tmp/hosts-source", blocked);
    const std::string catLine = "cat '" + copyFrom + "' > '" + copyTo + "'";
    cat.push_back(millisecondsOf([&] { (void)std::system(catLine.c_str()); }));
    const std::string syncLine = catLine + " && sync '" + copyTo + "'";
    catSync.push_back(millisecondsOf([&] { (void)std::system(syncLine.c_str()); }));
  }

  std::vector<double> verifyOn, verifyOff, verifyOnCpu, verifyOffCpu;
  for (int run = 0; run < runs * 4; ++run) {
    verifyOn.push_back(millisecondsOf([&] { daemon::verifyHostsFile(w); }, &verifyOnCpu));
  }
  if (*box.read("/etc/hosts") != blocked) {
    std::fprintf(stderr, "verifyHostsFile changed an intact file\n");
    return 1;
  }
  w.policy.mainSwitchGaming = w.policy.mainSwitchYoutube = w.policy.mainSwitchSocialMedia = false;
  daemon::blockDomains(w);
  for (int run = 0; run < runs * 4; ++run) {
    verifyOff.push_back(millisecondsOf([&] { daemon::verifyHostsFile(w); }, &verifyOffCpu));
  }

  std::printf("hosts file: %zu bytes (%d adult domains), base %zu bytes\n", blocked.size(), domains,
              base.size());
  std::printf("blockDomains, all categories on: median %.2f ms (CPU %.2f ms)\n", median(block),
              median(blockCpu));
  std::printf("cat of the same bytes: median %.2f ms (ratio %.2f)\n", median(cat),
              median(block) / median(cat));
  std::printf("cat and sync of the same bytes: median %.2f ms (ratio %.2f)\n", median(catSync),
              median(block) / median(catSync));
  std::printf("verifyHostsFile, categories on, intact: median %.2f ms (CPU %.2f ms)\n",
              median(verifyOn), median(verifyOnCpu));
  std::printf("verifyHostsFile, categories off, intact: median %.2f ms (CPU %.2f ms)\n",
              median(verifyOff), median(verifyOffCpu));
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("load average while measured: %.2f\n", load);
  return 0;
}
