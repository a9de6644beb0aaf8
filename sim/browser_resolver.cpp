#include "sim/browser_resolver.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/file_io.h"

namespace tg::sim {

namespace fs = std::filesystem;

namespace {

// The property list at the path as a dictionary (nullptr when there is none); freed by the
// caller.
plist_t readDictionary(const fs::path& file) {
  const auto text = tg::readWhole(file, 1 << 20);
  if (!text || text->empty()) return nullptr;
  plist_t root = nullptr;
  const auto length = static_cast<uint32_t>(text->size());
  if (plist_is_binary(text->data(), length)) {
    plist_from_bin(text->data(), length, &root);
  } else {
    plist_from_xml(text->data(), length, &root);
  }
  if (root != nullptr && plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return nullptr;
  }
  return root;
}

bool isFalse(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 1;
  plist_get_bool_val(node, &value);
  return value == 0;
}

bool isTrue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// Firefox's policy turns secure DNS off: a managed preference (nested, as a profile gives it),
// or the machine-wide file with policies enabled (keys flattened with "__").
bool firefoxPolicyOff(const SimContext& sim) {
  bool off = false;
  if (plist_t managed =
          readDictionary(sim.underRoot("/Library/Managed Preferences/org.mozilla.firefox.plist"))) {
    plist_t doh = plist_dict_get_item(managed, "DNSOverHTTPS");
    off = doh != nullptr && plist_get_node_type(doh) == PLIST_DICT &&
          isFalse(plist_dict_get_item(doh, "Enabled"));
    plist_free(managed);
  }
  if (off) return true;
  if (plist_t machine =
          readDictionary(sim.underRoot("/Library/Preferences/org.mozilla.firefox.plist"))) {
    off = isTrue(plist_dict_get_item(machine, "EnterprisePoliciesEnabled")) &&
          isFalse(plist_dict_get_item(machine, "DNSOverHTTPS__Enabled"));
    plist_free(machine);
  }
  return off;
}

// Chromium takes DnsOverHttpsMode only as a managed preference; a plist in /Library/Preferences
// is a recommendation the user's own setting overrides.
bool chromiumPolicyOff(const SimContext& sim) {
  plist_t managed =
      readDictionary(sim.underRoot("/Library/Managed Preferences/com.google.Chrome.plist"));
  if (managed == nullptr) return false;
  plist_t mode = plist_dict_get_item(managed, "DnsOverHttpsMode");
  bool off = false;
  if (mode != nullptr && plist_get_node_type(mode) == PLIST_STRING) {
    char* text = nullptr;
    plist_get_string_val(mode, &text);
    off = text != nullptr && std::string(text) == "off";
    std::free(text);
  }
  plist_free(managed);
  return off;
}

// network.trr.mode 2 (secure DNS first) or 3 (secure DNS only) in the user's prefs.js.
bool firefoxAsksSecureDns(const fs::path& home) {
  const auto prefs = tg::readWhole(home / kFirefoxPrefs, 1 << 20);
  if (!prefs) return false;
  static const std::regex mode(R"re(user_pref\("network\.trr\.mode",\s*([23])\);)re");
  return std::regex_search(*prefs, mode);
}

// "dns_over_https": {"mode": "automatic" | "secure"} in the user's Local State.
bool chromiumAsksSecureDns(const fs::path& home) {
  const auto state = tg::readWhole(home / kChromeLocalState, 1 << 20);
  if (!state) return false;
  const auto json = nlohmann::json::parse(*state, nullptr, false);
  if (!json.is_object() || !json.contains("dns_over_https")) return false;
  const std::string mode = json["dns_over_https"].value("mode", "off");
  return mode == "secure" || mode == "automatic";
}

// The system's answer: the first hosts line naming the host, or DNS.
std::string systemAnswer(const SimContext& sim, const std::string& host) {
  const auto hosts = tg::readWhole(sim.underRoot("/etc/hosts"), 1 << 24);
  if (hosts) {
    std::istringstream lines(*hosts);
    std::string line;
    while (std::getline(lines, line)) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string address;
      std::string name;
      if (!(words >> address)) continue;
      while (words >> name) {
        if (name == host) return "hosts " + address;
      }
    }
  }
  return "dns";
}

}  // namespace

std::string resolveAsBrowser(const SimContext& sim, std::string_view browser,
                             const std::string& host, const fs::path& home) {
  if (browser == "firefox") {
    if (firefoxAsksSecureDns(home) && !firefoxPolicyOff(sim)) return "secure-dns";
    return systemAnswer(sim, host);
  }
  if (browser == "chromium") {
    if (chromiumAsksSecureDns(home) && !chromiumPolicyOff(sim)) return "secure-dns";
    return systemAnswer(sim, host);
  }
  return {};
}

}  // namespace tg::sim
