// A whole simulated Mac put to sleep and woken again: every process of its PID namespace stopped
// for a span of the Mac's time, as a closed lid stops a real Mac. Linux's CLOCK_BOOTTIME goes on
// meanwhile, as the Mac's continuous clock does across a real sleep.
#pragma once

#include <csignal>
#include <filesystem>
#include <set>
#include <vector>

#include "common/result.h"
#include "sim/sim_state.h"

namespace tg::sim {

// Whether this process runs inside a simulated Mac's own PID namespace: its process 1 runs the
// same program as this one (`macsim init`). Outside one, putting "every process" to sleep would
// reach the machine's own processes.
[[nodiscard]] bool insideMacNamespace();

// This process and the processes it descends from, as far as its PID namespace shows them.
[[nodiscard]] std::set<int> selfAndAncestors();

// Stops (SIGSTOP) every live process of the namespace except process 1 and `spared`, again and
// again until a round finds none that was not stopped yet (a process may fork while the others
// are being stopped), and waits briefly until each shows as stopped. The stopped processes.
[[nodiscard]] std::vector<int> stopAllBut(const std::set<int>& spared);

// Continues (SIGCONT) the processes.
void continueAll(const std::vector<int>& pids);

// Puts the Mac to sleep for `macSeconds` of its own time (real seconds: macSeconds times the time
// scale) and wakes it: every process of the namespace but this one, its ancestors and process 1
// stopped, then continued. The events log gets "macsim sleep SECONDS" before and "macsim wake"
// after. A stop request wakes the Mac early. Fails, stopping nothing, outside a simulated Mac's
// own namespace.
[[nodiscard]] tg::Status sleepMac(const SimContext& sim, double macSeconds,
                                  volatile std::sig_atomic_t& stop);

}  // namespace tg::sim
