// The system's settings: compiled-in defaults, each overridable by an environment variable.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tg {

struct Settings {
  std::string root;            // TALLYGUARD_ROOT: file-system root of every layout path
  std::string serviceBaseURL;  // TALLYGUARD_SERVICE_URL: scheme and host, no trailing slash
  std::string appStoreURL;     // TALLYGUARD_APPSTORE_URL: App Store search base URL
  std::string caFile;          // TALLYGUARD_CA_FILE: extra trusted CA certificates, or empty
  double timeScale = 1.0;      // TALLYGUARD_TIME_SCALE: factor applied to sleeps and ticks
  std::string updateKey;       // TALLYGUARD_UPDATE_KEY: release signing public key, hex
  std::string gamesMarker;     // TALLYGUARD_GAMES_MARKER: hosts marker domain of the games list
  std::string adultMarker;     // TALLYGUARD_ADULT_MARKER: hosts marker domain of the adult list

  // The compiled-in values.
  static Settings compiledDefaults();
  // Compiled-in values overridden by the process environment.
  static Settings fromEnvironment();
  // Compiled-in values overridden through the given lookup (nullopt: variable not set).
  static Settings fromLookup(
      const std::function<std::optional<std::string>(const std::string&)>& lookup);
};

}  // namespace tg
