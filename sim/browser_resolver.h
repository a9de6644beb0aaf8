// The simulated Mac's Firefox and Chromium as far as name resolution goes: each resolves a host
// name through its own DNS-over-HTTPS resolver when its user's setting asks for secure DNS,
// unless the machine's policy turns secure DNS off; otherwise through the system, which reads
// the hosts file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sim/sim_state.h"

namespace tg::sim {

// Where the user's own settings lie, below the user's home folder.
inline constexpr std::string_view kFirefoxPrefs =
    "Library/Application Support/Firefox/Profiles/default/prefs.js";
inline constexpr std::string_view kChromeLocalState =
    "Library/Application Support/Google/Chrome/Local State";

// "secure-dns" when the browser asks its own resolver (the hosts file is never read); "hosts
// ADDRESS" when the system answers from the hosts file; "dns" when the system asks DNS.
// `browser` is "firefox" or "chromium"; anything else is answered with an empty text.
[[nodiscard]] std::string resolveAsBrowser(const SimContext& sim, std::string_view browser,
                                           const std::string& host,
                                           const std::filesystem::path& home);

}  // namespace tg::sim
