// The `macsim` command: sets and reads the simulated Mac, makes sandboxes, runs the launchd
// stand-in.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "sim/sim_state.h"

namespace tg::sim {

// Runs one macsim verb (args without "macsim"); `stop` ends a running launchd stand-in.
// Returns the exit status.
int macsimCommand(const SimContext& sim, const std::vector<std::string>& args,
                  volatile std::sig_atomic_t& stop);

}  // namespace tg::sim
