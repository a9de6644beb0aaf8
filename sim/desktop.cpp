/*
 * Plays a Mac's applications with real processes and bundle folders on disk. The JSON state
 * records installed applications and their front-to-back order, while the process list alone
 * decides what is running. launchApp and openBundle both end in startBundle, which reuses a
 * running process or spawns one with the bundle's program path as its command line. The running
 * check, quitting and the front lookup recognise processes by that path. The order is not pruned
 * when an application ends, so readers of it must check the processes too.
 */
#include "sim/desktop.h"

#include <plist/plist.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/platform/scripts.h"
#include "sim/processes.h"

namespace tg::sim {

namespace fs = std::filesystem;

namespace {

// The root as a prefix that every path inside it starts with ("" for the root "/").
std::string rootPrefix(const SimContext& sim) {
  std::string root = sim.root.string();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

bool insideRoot(const SimContext& sim, const std::string& path) {
  // The separator after the prefix is checked as well: with the root /tmp/mac, /tmp/mac/a is
  // inside and /tmp/mac2/a is not. For the root "/" the prefix is empty and every longer absolute
  // path counts as inside.
  const std::string prefix = rootPrefix(sim);
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path[prefix.size()] == '/';
}

// The bundle program a process runs inside the root: its first argument, or the second when
// the first is the interpreter of a script.
std::optional<std::string> programInBundle(const SimContext& sim, const ProcessInfo& process) {
  for (std::size_t i = 0; i < process.argv.size() && i < 2; ++i) {
    if (insideRoot(sim, process.argv[i]) && bundleOfExecutable(process.argv[i]))
      return process.argv[i];
  }
  return std::nullopt;
}

// CFBundleExecutable of the bundle's Info.plist, or the bundle's name without ".app".
std::string executableName(const fs::path& bundle) {
  const std::string fallback = bundle.stem().string();
  const std::string name = infoPlistString(bundle, "CFBundleExecutable");
  // A name with a slash is refused because it is appended to Contents/MacOS and could lead to
  // another folder.
  return name.empty() || name.find('/') != std::string::npos ? fallback : name;
}

// Pids of the application's processes among the listed ones, lowest first.
std::vector<int> pidsOfApp(const SimContext& sim, const std::vector<ProcessInfo>& processes,
                           const std::string& appName) {
  // Takes the process list as an argument so that one snapshot can serve several applications, as
  // in frontmostApp.
  std::vector<int> pids;
  for (const auto& process : processes) {
    const auto program = programInBundle(sim, process);
    // Only the bundle's folder name is compared, so copies of NAME.app in different folders inside
    // the root count as the same application.
    if (program && bundleOfExecutable(*program)->filename() == appName + ".app")
      pids.push_back(process.pid);
  }
  // Callers take front() as the application's pid, so the sort makes that choice stable: the
  // lowest one.
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool isExecutableFile(const fs::path& file) {
  // The regular-file test is needed because a searchable directory also passes access() with X_OK.
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(file.c_str(), X_OK) == 0;
}

// Keeps at most one new entry per name, front first. With the order A, B, activating B gives B, A;
// starting C without activating gives A, B, C.
void bringToFront(nlohmann::json& state, const std::string& appName, const fs::path& bundle,
                  bool activate) {
  auto& order = state["order"];
  // On first use the member is null and becomes an empty array here.
  if (!order.is_array()) order = nlohmann::json::array();
  nlohmann::json entry = {{"name", appName}, {"path", bundle.string()}};
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (it->value("name", "") == appName) {
      // An application already listed keeps its place when it is not being activated.
      if (!activate) return;
      // Erasing invalidates the iterator, so the loop has to end right after it.
      order.erase(it);
      break;
    }
  }
  if (activate) {
    order.insert(order.begin(), entry);
  } else {
    order.push_back(entry);
  }
}

tg::Result<int> startBundle(const SimContext& sim, const std::string& appName,
                            const fs::path& bundle, bool activate) {
  // A running application is not started twice: its lowest pid is returned, no launch event is
  // written, and only the order may change.
  const std::vector<int> running = runningPids(sim, appName);
  int pid = 0;
  if (!running.empty()) {
    pid = running.front();
  } else {
    const fs::path program = bundle / "Contents/MacOS" / executableName(bundle);
    const nlohmann::json state = readState(sim);
    // A missing "pleabox" object or a missing mode counts as "real", so the scripted child needs
    // an explicit other mode.
    const bool scriptedPleabox =
        appName == "Pleabox" &&
        state.value("pleabox", nlohmann::json::object()).value("mode", std::string("real")) !=
            "real";
    // Without a state folder the process gets an empty log path, and the order is not updated
    // below.
    const fs::path log = sim.dir.empty() ? fs::path() : sim.dir / (appName + ".log");
    // The stand-in process shows the bundle's program path as its command line, so that
    // pgrep -f, killall and the running check find it under the application's name.
    const tg::Result<int> started = !scriptedPleabox && isExecutableFile(program)
                                        ? spawnDetached(program, {program.string()}, log)
                                        : spawnDetached(sim.self, {program.string()}, log);
    if (!started) return tg::Failure{started.error()};
    pid = *started;
    appendEvent(sim, "launch", {appName, std::to_string(pid)});
  }
  if (!sim.dir.empty()) {
    const tg::Status updated =
        updateState(sim, [&](nlohmann::json& s) { bringToFront(s, appName, bundle, activate); });
    if (!updated) return tg::Failure{updated.error()};
  }
  return pid;
}

}  // namespace

std::string infoPlistString(const fs::path& bundle, const char* key) {
  const std::string xml = readWholeFile(bundle / "Contents/Info.plist");
  if (xml.empty()) return {};
  plist_t root = nullptr;
  // plist_from_memory detects whether the data is XML or binary; root stays null when it can't be
  // parsed.
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root == nullptr) return {};
  std::string text;
  plist_t node = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, key) : nullptr;
  if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
    char* value = nullptr;
    plist_get_string_val(node, &value);
    // The string from plist_get_string_val belongs to the caller, so it is copied and then freed.
    // The node itself belongs to root and goes with it.
    if (value != nullptr) text = value;
    free(value);
  }
  plist_free(root);
  return text;
}

namespace {
// Relative to the bundle; reading, writing and removing the signature all use this one path.
constexpr const char* kSignatureFile = "Contents/_CodeSignature/macsim-signature.json";
}

std::optional<SimSignature> readSignature(const fs::path& bundle) {
  const std::string text = readWholeFile(bundle / kSignatureFile);
  // With exceptions turned off, empty or malformed text gives a discarded value, which is not an
  // object, so the bundle reads as unsigned.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("identifier") || !json["identifier"].is_string())
    return std::nullopt;
  return SimSignature{json["identifier"].get<std::string>(), json.value("team", std::string())};
}

tg::Status writeSignature(const fs::path& bundle, const std::optional<SimSignature>& signature) {
  std::error_code ec;
  if (!fs::is_directory(bundle)) return tg::Failure{bundle.string() + ": no such bundle"};
  if (!signature) {
    // Removing a file that does not exist sets no error, so clearing the signature of an unsigned
    // bundle succeeds.
    fs::remove(bundle / kSignatureFile, ec);
    return ec ? tg::Status(tg::Failure{ec.message()}) : tg::Status{};
  }
  fs::create_directories((bundle / kSignatureFile).parent_path(), ec);
  if (ec) return tg::Failure{ec.message()};
  const nlohmann::json json = {{"identifier", signature->identifier}, {"team", signature->team}};
  std::ofstream(bundle / kSignatureFile) << json.dump() << "\n";
  return {};
}

bool isBrowser(const std::string& appName) {
  return std::any_of(scripts::kBrowsers.begin(), scripts::kBrowsers.end(),
                     [&](const scripts::Browser& b) { return b.appName == appName; });
}

fs::path bundlePathOf(const SimContext& sim, const nlohmann::json& state,
                      const std::string& appName) {
  const auto apps = state.value("apps", nlohmann::json::object());
  // The recorded path wins, which lets an application live outside /Applications.
  if (apps.contains(appName) && apps[appName].contains("path"))
    return fs::path(apps[appName]["path"].get<std::string>());
  return sim.underRoot("/Applications") / (appName + ".app");
}

tg::Status installApp(const SimContext& sim, const std::string& appName,
                      const std::string& bundleId, const std::string& bundlePath) {
  // The name becomes a folder name and, with ".app" added, is what running processes are matched
  // by, so it must be a single path component.
  if (appName.empty() || appName.find('/') != std::string::npos) {
    return tg::Failure{"not an application name: " + appName};
  }
  const fs::path bundle = bundlePath.empty() ? sim.underRoot("/Applications") / (appName + ".app")
                                             : fs::path(bundlePath);
  std::error_code ec;
  fs::create_directories(bundle / "Contents/MacOS", ec);
  if (ec) return tg::Failure{bundle.string() + ": " + ec.message()};
  const fs::path infoFile = bundle / "Contents/Info.plist";
  // An Info.plist already in the bundle is kept as it is; the given identifier then goes only into
  // the state.
  if (!fs::exists(infoFile)) {
    plist_t info = plist_new_dict();
    // The dictionary takes ownership of each new node, so the one plist_free below releases them
    // all.
    plist_dict_set_item(info, "CFBundleName", plist_new_string(appName.c_str()));
    plist_dict_set_item(info, "CFBundleExecutable", plist_new_string(appName.c_str()));
    plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string(bundleId.c_str()));
    plist_dict_set_item(info, "CFBundlePackageType", plist_new_string("APPL"));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(info, &xml, &length);
    std::ofstream(infoFile, std::ios::binary).write(xml, length);
    plist_to_xml_free(xml);
    plist_free(info);
  }
  // Installing again refreshes the identifier and the path but keeps an existing title and a
  // browser's existing tabs, window and active index.
  return updateState(sim, [&](nlohmann::json& state) {
    auto& app = state["apps"][appName];
    app["bundleId"] = bundleId;
    app["path"] = bundle.string();
    if (!app.contains("title")) app["title"] = nullptr;
    if (isBrowser(appName) && !app.contains("tabs")) {
      app["window"] = false;
      app["tabs"] = nlohmann::json::array();
      app["active"] = 0;
    }
  });
}

std::vector<int> runningPids(const SimContext& sim, const std::string& appName) {
  return pidsOfApp(sim, listProcesses(), appName);
}

tg::Result<int> launchApp(const SimContext& sim, const std::string& appName, bool activate) {
  // The bundle folder must exist even for a registered application, because the state alone does
  // not prove that it is still on disk.
  const fs::path bundle = bundlePathOf(sim, readState(sim), appName);
  if (!fs::is_directory(bundle)) {
    return tg::Failure{"Unable to find application named '" + appName + "'"};
  }
  return startBundle(sim, appName, bundle, activate);
}

tg::Result<int> openBundle(const SimContext& sim, const fs::path& bundle) {
  if (!fs::is_directory(bundle)) {
    return tg::Failure{"The file " + bundle.string() + " does not exist."};
  }
  // The application's name comes from the folder, so /X/Foo.app starts as "Foo" without having
  // been installed. Opening activates it in every case.
  return startBundle(sim, bundle.stem().string(), bundle, true);
}

tg::Status activateApp(const SimContext& sim, const std::string& appName) {
  // Activation never starts anything; launchApp does that.
  if (runningPids(sim, appName).empty()) return tg::Failure{appName + " is not running"};
  const fs::path bundle = bundlePathOf(sim, readState(sim), appName);
  return updateState(sim,
                     [&](nlohmann::json& state) { bringToFront(state, appName, bundle, true); });
}

std::optional<FrontApp> frontmostApp(const SimContext& sim, const nlohmann::json& state) {
  const auto order = state.value("order", nlohmann::json::array());
  // One look at the process list serves every application in the order.
  const auto processes = listProcesses();
  for (const auto& entry : order) {
    const std::string name = entry.value("name", "");
    const auto pids = pidsOfApp(sim, processes, name);
    // Entries of ended applications stay in the order and are passed over here. With the order A,
    // B and A ended, B is in front.
    if (pids.empty()) continue;
    return FrontApp{pids.front(), name, entry.value("path", "")};
  }
  return std::nullopt;
}

int quitApp(const SimContext& sim, const std::string& appName) {
  int ended = 0;
  for (int pid : runningPids(sim, appName)) {
    // A process that ended between the listing and the signal makes kill() fail and is not
    // counted.
    if (::kill(pid, SIGKILL) == 0) ++ended;
  }
  return ended;
}

int quitAllApps(const SimContext& sim) {
  int ended = 0;
  // Only a simulated Mac in its own root: with the root "/" this would reach the machine's own.
  if (rootPrefix(sim).empty()) return 0;
  for (const auto& process : listProcesses()) {
    // The calling process is left out, since killing itself would stop the loop before the others
    // are ended.
    if (process.pid == ::getpid() || !programInBundle(sim, process)) continue;
    if (::kill(process.pid, SIGKILL) == 0) ++ended;
  }
  return ended;
}

int runApplicationProcess(const SimContext& sim, const std::string& programPath) {
  const auto bundle = bundleOfExecutable(programPath);
  // A path outside any bundle gives "app" and just waits below. The process name is cut to 15
  // bytes because Linux keeps 16 with the terminating null.
  const std::string appName = bundle ? bundle->stem().string() : "app";
  // The process name is what killall and pgrep without -f compare with.
  ::prctl(PR_SET_NAME, appName.substr(0, 15).c_str(), 0, 0, 0);

  const auto pleabox = readState(sim).value("pleabox", nlohmann::json::object());
  const std::string mode = pleabox.value("mode", std::string("real"));
  if (appName == "Pleabox" && bundle && mode != "real") {
    // The scripted child: reads the message in the drop folder beside its bundle, shows it for
    // a while, and answers a "gameover" message by asking for more time when told to.
    const fs::path folder = bundle->parent_path() / "Messages";
    // The message is read once, at the start; a later change to the file is not seen.
    const std::string message = readWholeFile(folder / "forDialog.txt");
    appendEvent(sim, "Pleabox", {"shown", message});
    // In "stay" mode the message is logged as shown and the process goes on to the endless wait,
    // so it ends only when killed.
    if (mode != "stay") {
      const double after = pleabox.value("after", 0.0);
      // The wait is scaled with simulated time: an "after" of 10 with a timeScale of 0.1 sleeps
      // one second.
      std::this_thread::sleep_for(std::chrono::duration<double>(after * sim.timeScale));
      // rfind with position 0 tests the beginning only, so "gameover" later in the message does
      // not count.
      if (mode == "ask" && message.rfind("gameover", 0) == 0) {
        std::ofstream(folder / "yes.txt") << "yes";
        appendEvent(sim, "Pleabox", {"asked"});
      }
      appendEvent(sim, "Pleabox", {"closed"});
      return 0;
    }
  }
  // pause() returns after a signal handler has run, so the loop waits again; only a terminating
  // signal ends the process from here.
  for (;;) ::pause();
}

}  // namespace tg::sim
