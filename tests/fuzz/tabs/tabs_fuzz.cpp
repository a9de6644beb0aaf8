// Any tab address is read cleanly: its host is lower case, its registrable domain is the host or
// a tail of it at a label boundary, and the blocking rules never crash. Any text from codesign
// is read cleanly too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/platform/desktop.h"
#include "daemon/browser_tab_domains.h"
#include "daemon/browser_tab_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto host = tg::daemon::hostOfAddress(text)) {
    if (host->empty()) std::abort();
    for (const char c : *host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    const std::string site = tg::daemon::registrableDomain(*host);
    if (!site.empty() && site != *host) {
      if (site.size() >= host->size() ||
          host->compare(host->size() - site.size(), site.size(), site) != 0 ||
          (*host)[host->size() - site.size() - 1] != '.') {
        std::abort();
      }
    }
  }
  (void)tg::daemon::registrableDomain(text);
  (void)tg::daemon::isBlockedAddress(text, true, true, true);
  if (const auto identity = tg::parseCodesignDisplay(std::string(text))) {
    if (identity->identifier.empty() && !identity->teamIdentifier.empty()) std::abort();
  }
  return 0;
}
