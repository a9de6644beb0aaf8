// macsim: one program for the whole simulated Mac. Called as osascript, ioreg, pmset,
// systemsetup, caffeinate, launchctl, open or sudo (links in the sandbox's tool folder) it is
// that tool; called with a program path inside an application bundle it is that application's
// process; called as macsim it sets and reads the simulated Mac.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "sim/desktop.h"
#include "sim/macsim_command.h"
#include "sim/processes.h"
#include "sim/tools.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
  stopRequested = 1;
}

}  // namespace

int main(int argc, char** argv) {
  const tg::sim::SimContext sim = tg::sim::SimContext::fromEnvironment();
  const std::string program = argc > 0 ? argv[0] : "macsim";
  if (tg::sim::bundleOfExecutable(program)) return tg::sim::runApplicationProcess(sim, program);

  const auto slash = program.rfind('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tg::sim::isStandInTool(name)) return tg::sim::runStandIn(sim, name, args);

  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return tg::sim::macsimCommand(sim, args, stopRequested);
}
