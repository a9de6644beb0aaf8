// Game launchers, game-streaming clients and games known by their identity: the application in
// front is ended while games are blocked when its bundle identifier or its signing team is one
// of these, whatever it is called on disk or in the Dock.
//
// Sources:
//   [cask]  Homebrew's cask of the application (github.com/Homebrew/homebrew-cask, Casks/),
//           whose `uninstall quit:` names the running application's bundle identifier and whose
//           `zap` entries ("~/Library/Saved Application State/ID.savedState",
//           "~/Library/Caches/ID") carry the identifier the system keeps its state under.
//   [mac]   the bundle identifier of the game as a child's Mac reported it in front.
//   [req]   the designated requirement of the application's signature
//           (`certificate leaf[subject.OU] = TEAM`) as a public macOS tool that checks Roblox's
//           signature before starting it publishes it; `codesign -dv` on the installed
//           application shows the same team as "TeamIdentifier=".
// A team is listed only where a source names it: a team ends every application it signs.
#pragma once

#include <array>
#include <string_view>

namespace tg::daemon {

struct KnownGameIdentity {
  std::string_view name;      // what the application is
  std::string_view bundleId;  // empty: known by its team only
  std::string_view teamId;    // empty: known by its bundle identifier only
  std::string_view source;    // one of the tags above
};

inline constexpr std::array<KnownGameIdentity, 20> kKnownGameIdentities{{
    {"Roblox", "com.roblox.RobloxPlayer", "2CFABCH843", "[cask] roblox; [req]"},
    {"Roblox (older installations)", "com.Roblox.Roblox", "", "[cask] roblox"},
    {"Roblox Studio", "com.roblox.RobloxStudio", "", "[cask] roblox-studio"},
    {"Steam", "com.valvesoftware.steam", "", "[cask] steam"},
    {"Steam helper", "com.valvesoftware.steam.helper", "", "[cask] steam"},
    {"Epic Games Launcher", "com.epicgames.EpicGamesLauncher", "", "[cask] epic-games"},
    {"Minecraft Launcher", "com.mojang.minecraftlauncher", "", "[cask] minecraft"},
    {"Battle.net", "net.battle.app", "", "[cask] battle-net"},
    {"Battle.net helper", "net.battle.app.helper", "", "[cask] battle-net"},
    {"League of Legends client", "com.riotgames.LeagueofLegends.LeagueClientUx", "",
     "[cask] league-of-legends"},
    {"League of Legends game", "com.riotgames.LeagueofLegends.GameClient", "",
     "[cask] league-of-legends"},
    {"League of Legends launcher", "com.riotgames.LeagueofLegends.LeagueClient", "",
     "[cask] league-of-legends"},
    {"GOG Galaxy", "com.gog.galaxy", "", "[cask] gog-galaxy"},
    {"CurseForge", "com.overwolf.curseforge", "", "[cask] curseforge"},
    {"Lunar Client", "com.moonsworth.client", "", "[cask] lunar-client"},
    {"Prism Launcher", "org.prismlauncher.PrismLauncher", "", "[cask] prismlauncher"},
    {"GeForce NOW", "com.nvidia.gfnpc.mall", "", "[cask] nvidia-geforce-now"},
    {"BlueStacks", "com.bluestacks.BlueStacks", "", "[cask] bluestacks"},
    {"BlueStacks App Player", "com.BlueStacks.AppPlayer", "", "[cask] bluestacks"},
    {"Geometry Dash", "com.robtop.geometrydash", "", "[mac]"},
}};

// Minecraft Education, which a window title naming Minecraft does not end: the identifier its
// saved state is kept under ([cask] minecraft-education).
inline constexpr std::string_view kMinecraftEducationBundleId = "com.microsoft.minecraftpe";

// The browsers whose search pages about Minecraft a window title naming Minecraft does not end
// ([cask] google-chrome, microsoft-edge, opera, firefox; Safari is the system's own).
inline constexpr std::array<std::string_view, 5> kBrowserBundleIds{
    "com.apple.Safari", "com.google.Chrome", "com.microsoft.edgemac", "com.operasoftware.Opera",
    "org.mozilla.firefox"};

}  // namespace tg::daemon
