// The game guard: ends game programs while games are blocked, and chat and streaming clients
// while their categories are blocked.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/game_guard_identities.h"
#include "daemon/wardend.h"

namespace tg::daemon {

// The defaults key of the known-applications list: entries ";KEY:CATEGORY". KEY is an
// application's identity ("BUNDLE_ID/TEAM") in the entries after kIdentitiesFollow, and an
// application's name in the entries written before identities were known and for applications
// without a bundle identifier.
inline constexpr const char* kKnownApps = "knownApps";
// The entry that the first identity entry follows: before it, every entry is keyed by a name,
// whatever it looks like.
inline constexpr std::string_view kIdentitiesFollow = ";knownApps:byIdentity";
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
// The App Store lookup URL for a bundle identifier, encoded the same way.
[[nodiscard]] std::string appStoreLookupURL(std::string_view baseURL, std::string_view bundleId);

// What an application is: its bundle identifier and, where its signature tells it, its team.
struct AppIdentity {
  std::string bundleId;
  std::string teamId;  // empty: no team (ad hoc, not signed, the system's own, or not told)
};

// A bundle identifier the list can key: letters, digits, ".", "-" and "_".
[[nodiscard]] bool isKeyableBundleId(std::string_view bundleId);
// The list key of an identity: "BUNDLE_ID/TEAM", "-" standing for no team.
[[nodiscard]] std::string identityKey(const AppIdentity& identity);
// Whether a key has the form of an identity key.
[[nodiscard]] bool isIdentityKey(std::string_view key);

// The known launcher, game-streaming client or game the identity belongs to, by its bundle
// identifier (compared without regard to case) or its signing team; null when none.
[[nodiscard]] const KnownGameIdentity* knownGameIdentityOf(const AppIdentity& identity);

// The category recorded for the identity: its entry after kIdentitiesFollow, matched whole.
// Entries keyed by names are never read for an identity.
[[nodiscard]] std::optional<std::string> knownCategoryOfIdentity(std::string_view list,
                                                                 const AppIdentity& identity);
// The list with the identity's entry appended (and kIdentitiesFollow before the first one).
[[nodiscard]] std::string withIdentityEntry(std::string list, const AppIdentity& identity,
                                            std::string_view category);

// The category recorded for the application name in the known-applications list: the entry
// that is exactly ";NAME:CATEGORY" (a category has no ":"). Absent when the name has no entry of
// its own.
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
