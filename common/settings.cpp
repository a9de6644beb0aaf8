/*
 * Builds the settings in layers: the compiled-in values come first, then each variable the lookup
 * finds with a non-empty text replaces its field. fromEnvironment only supplies getenv as the
 * lookup, so both ways in share the same checks and clean-up.
 */
#include "common/settings.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tg {

namespace {

std::string withoutTrailingSlashes(std::string url) {
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Settings Settings::compiledDefaults() {
  Settings s;
  s.root = "/";
  s.serviceBaseURL = TALLYGUARD_DEFAULT_SERVICE_URL;
  s.appStoreURL = TALLYGUARD_DEFAULT_APPSTORE_URL;
  s.timeScale = 1.0;
  s.updateKey = TALLYGUARD_DEFAULT_UPDATE_KEY;
  s.gamesMarker = TALLYGUARD_DEFAULT_GAMES_MARKER;
  s.adultMarker = TALLYGUARD_DEFAULT_ADULT_MARKER;
  return s;
}

Settings Settings::fromEnvironment() {
  return fromLookup([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Settings Settings::fromLookup(
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  Settings s = compiledDefaults();
  auto take = [&](const char* name, std::string& field) {
    // A variable set to the empty text counts as not set, so it cannot blank a default.
    if (auto v = lookup(name); v && !v->empty()) field = *v;
  };
  take("TALLYGUARD_ROOT", s.root);
  take("TALLYGUARD_SERVICE_URL", s.serviceBaseURL);
  take("TALLYGUARD_APPSTORE_URL", s.appStoreURL);
  take("TALLYGUARD_CA_FILE", s.caFile);
  take("TALLYGUARD_UPDATE_KEY", s.updateKey);
  take("TALLYGUARD_GAMES_MARKER", s.gamesMarker);
  take("TALLYGUARD_ADULT_MARKER", s.adultMarker);
  if (auto v = lookup("TALLYGUARD_TIME_SCALE"); v && !v->empty()) {
    // A scale that is not a positive finite number keeps real time.
    char* end = nullptr;
    double scale = std::strtod(v->c_str(), &end);
    // The whole text must be read as a number: "0.5" is taken, while "2x", "0", "-1" and "inf"
    // leave 1.0.
    if (end != v->c_str() && *end == '\0' && std::isfinite(scale) && scale > 0) {
      s.timeScale = scale;
    }
  }
  // Done last, so that the compiled-in URLs are trimmed as well as overridden ones.
  s.serviceBaseURL = withoutTrailingSlashes(s.serviceBaseURL);
  s.appStoreURL = withoutTrailingSlashes(s.appStoreURL);
  return s;
}

}  // namespace tg
