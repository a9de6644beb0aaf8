// The game guard: ends game programs while games are blocked, and chat and streaming clients
// while their categories are blocked.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/wardend.h"

namespace tg::daemon {

// The defaults key of the known-applications list: entries ";NAME:CATEGORY".
inline constexpr const char* kKnownApps = "knownApps";
inline constexpr std::string_view kNotListed = "notListed";
inline constexpr std::string_view kGamesGenre = "Games";

// Game launchers and game-streaming clients, extended regular expressions matched against whole
// command lines, in the order they are ended.
inline constexpr std::array<std::string_view, 21> kLauncherPatterns = {
    "steam",
    "blizzard",
    "Epic Games|EpicGamesLauncher",
    "PlariumPlay",
    "EpicGamesLauncher",
    "curseforge|CurseForge",
    "ATLauncher",
    "GDLauncher",
    "lunarclient|Lunar Client",
    "GeForceNOW",
    "Battle.net",
    "Loudplay",
    "Shadow",
    "Roblox",
    "GOG Galaxy",
    "Plarium Play",
    "RiotClient|LeagueClient",
    "OriginClient",
    "UE4-Mac-Shipping",
    "launcher",
    "BlueStacks",
};

// "sudo kill -9 $(pgrep -f 'PATTERN')  " for one launcher pattern.
[[nodiscard]] std::string launcherKillCommand(std::string_view pattern);

// The App Store search URL for an application name: every byte outside the unreserved URL
// characters is percent-encoded, so no name can add to or cut the query.
[[nodiscard]] std::string appStoreQueryURL(std::string_view baseURL, std::string_view appName);

// The category recorded for the application in the known-applications list: the entry that is
// exactly ";NAME:CATEGORY" (a category has no ":"). Absent when the name has no entry of its own.
[[nodiscard]] std::optional<std::string> knownCategory(std::string_view list,
                                                       std::string_view appName);

// What an App Store answer says about an application, cut from its text.
struct AppStoreVerdict {
  enum class Kind {
    Undefined,  // a field is missing or its value cannot be cut cleanly: ask again next pass
    NotListed,  // no result, or a result for another application
    Genre,      // the application's primary genre
  };
  Kind kind = Kind::Undefined;
  std::string resultCount;  // the cut text, as printed
  std::string bundleId;     // the cut text, when a result was found
  std::string genre;        // Genre only
};

// Cuts the answer as the App Store serializer writes it (members separated by ", ") and judges
// it against the local bundle identifier. Prints nothing; never throws.
[[nodiscard]] AppStoreVerdict judgeAppStoreAnswer(std::string_view answer,
                                                  std::string_view localBundleId);

// One run of the guard on the applied category switches; sets gameGuardRan.
void gameGuard(Wardend& w);

}  // namespace tg::daemon
