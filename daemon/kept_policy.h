// Wardend's copy of the last policy answer. It is written after every answer that carried the
// policy or the verdict, and enforced while the service cannot be reached: without the network
// the daemon goes on guarding with what the service last said.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/usage_rules.h"
#include "daemon/wardend.h"

namespace tg::daemon {

// What is kept: the policy state, the server clock and the Mac's own clock at the same moment,
// the day's use and the moments counted on the Mac not yet reported.
struct KeptPolicy {
  PolicyState policy;
  std::int64_t serverTime = 0;
  std::int64_t macTime = 0;  // the Mac's wall clock, whole seconds since 1970
  UsageState usage;
  std::vector<std::int64_t> offlineMoments;
};

// The kept policy as the text of the file, and back; absent when the text is not a whole kept
// policy (a damaged file counts as no policy yet).
[[nodiscard]] nlohmann::json keptPolicyJSON(const KeptPolicy& kept);
[[nodiscard]] std::optional<KeptPolicy> keptPolicyFromJSON(const nlohmann::json& j);

// Writes the daemon's present policy, clock and use to the kept file when they differ from what
// it holds; a failure is printed and the daemon goes on.
void keepPolicy(Wardend& w);

// The kept policy, or nothing when the file is missing or damaged, or when the file or its
// folder is not the daemon's alone.
[[nodiscard]] std::optional<KeptPolicy> readKeptPolicy(Wardend& w);

// Takes the kept policy up as if the service had just answered it: the policy with the switches
// the service last sent, the day's use, and the server clock carried on by the Mac's own clock
// from its kept value. The daemon then counts as offline.
void adoptKeptPolicy(Wardend& w, const KeptPolicy& kept);

}  // namespace tg::daemon
