/*
 * Turns the words of a macsim call into one action on the simulated Mac. macsimCommand looks the
 * first word up in kVerbs, checks the word count there and calls the verb's function, which can
 * therefore index its arguments within that range unchecked. Verbs that alter the Mac directly
 * hand an edit of the JSON state to change; others call the sandbox, desktop, sleep or launchd
 * functions. Results go to stdout and complaints to stderr. The exit status is 2 for wrong usage
 * and 1 for a failure or, with some queries, for nothing found.
 */
#include "sim/macsim_command.h"
#include "sim/browser_resolver.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string_view>

#include "sim/desktop.h"
#include "sim/launchd.h"
#include "sim/mac_sleep.h"
#include "sim/processes.h"
#include "sim/sandbox.h"

namespace tg::sim {

namespace {

constexpr const char* kUsage =
    "usage: macsim VERB [ARGUMENTS]\n"
    "  sandbox ROOT [--time-scale S] [--older-hosts] [--no-safari] [--env]\n"
    "                       lay out a simulated Mac and print its environment\n"
    "  state | events       print the state document or the events log\n"
    "  idle SECONDS | input seconds since the last input; input now\n"
    "  sleep SECONDS        the whole Mac asleep for SECONDS of its time (inside its namespace)\n"
    "  sound on|off         sound output playing or not\n"
    "  trusted yes|no       accessibility trust\n"
    "  install NAME BUNDLE_ID [BUNDLE_PATH]\n"
    "  sign NAME|BUNDLE_PATH TEAM|adhoc|none [IDENTIFIER]   its code signature\n"
    "  launch NAME | start NAME   start (and bring to the front | in the background)\n"
    "  activate NAME | quit NAME | quit-all | running NAME | front\n"
    "  title NAME TITLE | title NAME --none   the front window's title\n"
    "  tabs BROWSER [URL...] [--active N]     a front window with these tabs\n"
    "  window BROWSER URL...                 another window behind the front one\n"
    "  close-window BROWSER\n"
    "  pleabox real | stay | close SECONDS | ask SECONDS\n"
    "  uuid [VALUE]         the platform UUID\n"
    "  launchd PLIST        run the job definition as launchd does, until stopped\n"
    "  resolve firefox|chromium HOST HOME  how that browser of the user of HOME resolves HOST\n"
    "  init COMMAND...      run the command as a PID namespace's init: collect ended orphans\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "macsim: %s\n", message.c_str());
  return 1;
}

// Hands the edit to updateState and turns the outcome into an exit status. The edits capture local
// variables by reference, which works as long as they run before this call returns.
int change(const SimContext& sim, const std::function<void(nlohmann::json&)>& edit) {
  const tg::Status updated = updateState(sim, edit);
  return updated ? 0 : failed(updated.error());
}

// Single quotes for a POSIX shell: 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted text is closed, an escaped
      // quote added and the quoting opened again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int sandboxVerb(const SimContext& sim, const std::vector<std::string>& args) {
  // The table lets "sandbox" through without a ROOT, so the count is checked here.
  if (args.size() < 2) return usage();
  SandboxOptions options;
  bool plain = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // The value is kept as text and not checked here. As the last word, with no value after it,
    // the option falls through to the usage message.
    if (args[i] == "--time-scale" && i + 1 < args.size()) {
      options.timeScale = args[++i];
    } else if (args[i] == "--older-hosts") {
      options.olderHosts = true;
    } else if (args[i] == "--no-safari") {
      options.installSafari = false;
    } else if (args[i] == "--env") {
      plain = true;
    } else {
      return usage();
    }
  }
  const auto environment = makeSandbox(args[1], options, sim.self);
  if (!environment) return failed(environment.error());
  for (const auto& [name, value] : *environment) {
    if (plain) {
      // With --env the values go out raw, one NAME=value a line; without it they are quoted, so
      // that a shell can evaluate the output.
      std::printf("%s=%s\n", name.c_str(), value.c_str());
    } else {
      std::printf("export %s=%s\n", name.c_str(), shellQuoted(value).c_str());
    }
  }
  return 0;
}

// Returns whether the word was understood; `value` is left alone when it was not. The three pairs
// are interchangeable, so "sound yes" works as well as "sound on".
bool onOff(const std::string& text, bool& value) {
  if (text == "on" || text == "yes" || text == "true") {
    value = true;
  } else if (text == "off" || text == "no" || text == "false") {
    value = false;
  } else {
    return false;
  }
  return true;
}

using Args = std::vector<std::string>;

int stateVerb(const SimContext& sim, const Args&) {
  // Indented for reading, whereas the events come out as one compact JSON document a line.
  std::cout << readState(sim).dump(2) << '\n';
  return 0;
}

int eventsVerb(const SimContext& sim, const Args&) {
  for (const auto& event : readEvents(sim)) std::cout << event.dump() << '\n';
  return 0;
}

int idleVerb(const SimContext& sim, const Args& args) {
  char* end = nullptr;
  const double seconds = std::strtod(args[1].c_str(), &end);
  // Anything left after the number is refused: "5s" stops at the 's' and gives the usage message.
  if (*end != '\0' || seconds < 0) return usage();
  return change(sim, [&](nlohmann::json& s) { setIdle(s, seconds); });
}

int inputVerb(const SimContext& sim, const Args&) {
  // One edit sets all three, so no reader of the state finds the Mac asleep with an input just
  // made.
  return change(sim, [&](nlohmann::json& s) {
    setIdle(s, 0);
    s["displayAsleep"] = false;
    s["asleep"] = false;
  });
}

// "sound" and "trusted": a yes/no member of the state named like the verb.
int switchVerb(const SimContext& sim, const Args& args) {
  bool value = false;
  if (!onOff(args[1], value)) return usage();
  return change(sim, [&](nlohmann::json& s) { s[args[0]] = value; });
}

int installVerb(const SimContext& sim, const Args& args) {
  const tg::Status installed = installApp(sim, args[1], args[2], args.size() == 4 ? args[3] : "");
  return installed ? 0 : failed(installed.error());
}

// Signs an installed application (by name) or a bundle (by path) with a team, ad hoc, or not at
// all; the identifier defaults to the bundle identifier of its Info.plist.
int signVerb(const SimContext& sim, const Args& args) {
  // A slash decides between path and name: "Foo" is looked up as an application, "./Foo.app" is
  // taken as a bundle path.
  const std::filesystem::path bundle = args[1].find('/') != std::string::npos
                                           ? std::filesystem::path(args[1])
                                           : bundlePathOf(sim, readState(sim), args[1]);
  // Left empty for "none". An ad hoc signature is a present one with an empty team, which keeps
  // the two cases apart.
  std::optional<SimSignature> signature;
  if (args[2] != "none") {
    const std::string identifier =
        args.size() == 4 ? args[3] : infoPlistString(bundle, "CFBundleIdentifier");
    signature = SimSignature{identifier, args[2] == "adhoc" ? std::string() : args[2]};
  }
  const tg::Status signed_ = writeSignature(bundle, signature);
  return signed_ ? 0 : failed(signed_.error());
}

// "launch" brings the application to the front, "start" leaves it in the background.
int launchVerb(const SimContext& sim, const Args& args) {
  const auto pid = launchApp(sim, args[1], args[0] == "launch");
  if (!pid) return failed(pid.error());
  std::printf("%d\n", *pid);
  return 0;
}

int activateVerb(const SimContext& sim, const Args& args) {
  const tg::Status activated = activateApp(sim, args[1]);
  return activated ? 0 : failed(activated.error());
}

int quitVerb(const SimContext& sim, const Args& args) {
  // The number is output only; the exit status is 0 whatever quitApp returns.
  std::printf("%d\n", quitApp(sim, args[1]));
  return 0;
}

int quitAllVerb(const SimContext& sim, const Args&) {
  std::printf("%d\n", quitAllApps(sim));
  return 0;
}

int runningVerb(const SimContext& sim, const Args& args) {
  const auto pids = runningPids(sim, args[1]);
  for (int pid : pids) std::printf("%d\n", pid);
  // Having no process gives status 1 without a message, so a script can use the verb as a test.
  return pids.empty() ? 1 : 0;
}

int frontVerb(const SimContext& sim, const Args&) {
  const auto front = frontmostApp(sim, readState(sim));
  if (!front) return 1;
  // Three lines in a fixed order: pid, name, bundle path. With nothing in front there is no output
  // and the status is 1.
  std::printf("%d\n%s\n%s\n", front->pid, front->name.c_str(), front->bundlePath.c_str());
  return 0;
}

int titleVerb(const SimContext& sim, const Args& args) {
  return change(sim, [&](nlohmann::json& s) {
    if (args[2] == "--none") {
      // The title is set to JSON null rather than removed, so the member exists and differs from
      // an empty title.
      s["apps"][args[1]]["title"] = nullptr;
    } else {
      s["apps"][args[1]]["title"] = args[2];
    }
  });
}

int tabsVerb(const SimContext& sim, const Args& args) {
  const std::size_t n = args.size();
  nlohmann::json tabs = nlohmann::json::array();
  long active = 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (args[i] == "--active" && i + 1 < n) {
      // The index counts from 0 and the option may stand anywhere among the URLs: "tabs X a
      // --active 1 b" gives the tabs a and b with b active.
      active = std::strtol(args[++i].c_str(), nullptr, 10);
    } else {
      tabs.push_back(args[i]);
    }
  }
  // With two tabs, 0 and 1 pass and 2 is refused. Without tabs there is nothing to point at, and
  // the check is skipped.
  if (!tabs.empty() && (active < 0 || active >= static_cast<long>(tabs.size()))) return usage();
  return change(sim, [&](nlohmann::json& s) {
    // Indexing creates missing members, so an application not yet in the state gets an entry here.
    auto& app = s["apps"][args[1]];
    app["window"] = true;
    app["tabs"] = tabs;
    app["active"] = active;
  });
}

// A window behind the front one with these tabs; its id follows the highest one in use.
int windowVerb(const SimContext& sim, const Args& args) {
  return change(sim, [&](nlohmann::json& s) {
    auto& app = s["apps"][args[1]];
    // This has to come before the value() call below: it turns a new, still null entry into an
    // object, and value() throws on null.
    if (!app.contains("otherWindows")) app["otherWindows"] = nlohmann::json::array();
    // The front window counts as 1 when it has no id stored. With a front window 1 and others 2
    // and 5, the new one gets 6.
    long id = app.value("windowId", 1L);
    for (const auto& window : app["otherWindows"]) id = std::max(id, window.value("id", 0L));
    nlohmann::json tabs = nlohmann::json::array();
    for (std::size_t i = 2; i < args.size(); ++i) tabs.push_back(args[i]);
    app["otherWindows"].push_back({{"id", id + 1}, {"tabs", tabs}});
  });
}

int closeWindowVerb(const SimContext& sim, const Args& args) {
  return change(sim, [&](nlohmann::json& s) {
    auto& app = s["apps"][args[1]];
    // Only the front window is emptied; the entries of otherWindows stay as they are.
    app["window"] = false;
    app["tabs"] = nlohmann::json::array();
    app["active"] = 0;
  });
}

int pleaboxVerb(const SimContext& sim, const Args& args) {
  const std::size_t n = args.size();
  const std::string mode = args[1];
  double after = 0;
  if (mode == "close" || mode == "ask") {
    // The table sets no upper limit for this verb because the count depends on the mode: "close"
    // and "ask" need seconds, "real" and "stay" take none.
    if (n != 3) return usage();
    char* end = nullptr;
    after = std::strtod(args[2].c_str(), &end);
    if (*end != '\0' || after < 0) return usage();
  } else if ((mode != "real" && mode != "stay") || n != 2) {
    return usage();
  }
  // The whole object is replaced, so no delay of an earlier mode survives; "real" and "stay" store
  // 0.
  return change(sim, [&](nlohmann::json& s) { s["pleabox"] = {{"mode", mode}, {"after", after}}; });
}

int uuidVerb(const SimContext& sim, const Args& args) {
  if (args.size() == 2) return change(sim, [&](nlohmann::json& s) { s["platformUUID"] = args[1]; });
  // An unset UUID prints as an empty line, still with status 0.
  std::printf("%s\n", readState(sim).value("platformUUID", std::string()).c_str());
  return 0;
}

int launchdVerb(const SimContext& sim, const Args& args, volatile std::sig_atomic_t& stop) {
  // The job is read before the state is touched, so a bad definition leaves no entry behind.
  const auto job = loadLaunchJob(args[1]);
  if (!job) return failed(args[1] + ": " + job.error());
  const int self = static_cast<int>(::getpid());
  // The job's label maps to this process's pid for as long as the job is loaded. If that cannot be
  // recorded, the job is not run.
  if (change(sim, [&](nlohmann::json& s) { s["launchd"][job->label] = self; }) != 0) return 1;
  const int status = runLaunchJob(sim, *job, stop);
  (void)change(sim, [&](nlohmann::json& s) {
    if (s.contains("launchd") && s["launchd"].value(job->label, 0) == self)
      s["launchd"].erase(job->label);
  });
  return status;
}

// Every process of the Mac's namespace stopped for the Mac's seconds given, then continued.
int sleepVerb(const SimContext& sim, const Args& args, volatile std::sig_atomic_t& stop) {
  char* end = nullptr;
  const double seconds = std::strtod(args[1].c_str(), &end);
  // Written as a negated comparison so that "nan", which strtod accepts, is refused too: every
  // comparison with it is false.
  if (*end != '\0' || !(seconds >= 0)) return usage();
  const tg::Status slept = sleepMac(sim, seconds, stop);
  return slept ? 0 : failed(slept.error());
}

int initVerb(const SimContext&, const Args& args, volatile std::sig_atomic_t& stop) {
  // Passes on the command without the word "init"; the table's minimum of two words ensures that
  // it is not empty.
  return runAsInit({args.begin() + 1, args.end()}, stop);
}

// resolve firefox|chromium HOST HOME: how that browser, run by the user of HOME, resolves the
// host name.
int resolveVerb(const SimContext& sim, const Args& args) {
  const std::string answer = resolveAsBrowser(sim, args[1], args[2], args[3]);
  // An empty answer is taken to mean an unknown browser name.
  if (answer.empty()) return failed("resolve: no browser " + args[1] + " (firefox or chromium)");
  std::printf("%s\n", answer.c_str());
  return 0;
}

// One verb: its name, how many words it takes with the verb itself (a range), whether it works
// on an existing simulated Mac (MACSIM_DIR), and what it does.
struct Verb {
  std::string_view name;
  std::size_t fewest;
  std::size_t most;
  bool needsMac;
  int (*run)(const SimContext&, const Args&, volatile std::sig_atomic_t&);
};

// The largest size_t, so the upper check holds for every word count.
constexpr std::size_t kAny = static_cast<std::size_t>(-1);

// A verb that neither runs until stopped nor cares about the stop flag.
template <int (*verb)(const SimContext&, const Args&)>
int plain(const SimContext& sim, const Args& args, volatile std::sig_atomic_t&) {
  // The verb is a template argument, so each plain<...> is a function of its own whose address
  // fits Verb::run.
  return verb(sim, args);
}

// The counts include the verb: "idle 30" is two words. A minimum must cover each argument the
// function reads without checking. Two names may share a function that looks at args[0], as
// "launch" and "start" do; for "sound" and "trusted" that word is also the state's member name, so
// renaming one here changes the state.
constexpr Verb kVerbs[] = {
    {"sandbox", 1, kAny, false, plain<sandboxVerb>},
    {"init", 2, kAny, false, initVerb},
    {"state", 1, 1, true, plain<stateVerb>},
    {"events", 1, 1, true, plain<eventsVerb>},
    {"idle", 2, 2, true, plain<idleVerb>},
    {"input", 1, 1, true, plain<inputVerb>},
    {"sleep", 2, 2, true, sleepVerb},
    {"sound", 2, 2, true, plain<switchVerb>},
    {"trusted", 2, 2, true, plain<switchVerb>},
    {"install", 3, 4, true, plain<installVerb>},
    {"sign", 3, 4, true, plain<signVerb>},
    {"launch", 2, 2, true, plain<launchVerb>},
    {"start", 2, 2, true, plain<launchVerb>},
    {"activate", 2, 2, true, plain<activateVerb>},
    {"quit", 2, 2, true, plain<quitVerb>},
    {"quit-all", 1, 1, true, plain<quitAllVerb>},
    {"running", 2, 2, true, plain<runningVerb>},
    {"front", 1, 1, true, plain<frontVerb>},
    {"title", 3, 3, true, plain<titleVerb>},
    {"tabs", 2, kAny, true, plain<tabsVerb>},
    {"window", 3, kAny, true, plain<windowVerb>},
    {"close-window", 2, 2, true, plain<closeWindowVerb>},
    {"pleabox", 2, kAny, true, plain<pleaboxVerb>},
    {"uuid", 1, 2, true, plain<uuidVerb>},
    {"launchd", 2, 2, true, launchdVerb},
    {"resolve", 4, 4, true, plain<resolveVerb>},
};

}  // namespace

int macsimCommand(const SimContext& sim, const std::vector<std::string>& args,
                  volatile std::sig_atomic_t& stop) {
  if (args.empty()) return usage();
  const Verb* verb = nullptr;
  for (const Verb& v : kVerbs) {
    // A known verb with a wrong word count is treated like an unknown one: `verb` stays null.
    if (v.name == args[0] && args.size() >= v.fewest && args.size() <= v.most) verb = &v;
  }
  // These run before the check of MACSIM_DIR, since "sandbox" is what makes the Mac that the
  // variable points to.
  if (verb != nullptr && !verb->needsMac) return verb->run(sim, args, stop);
  // Without a Mac even an unknown verb ends here, with status 1 instead of the usage message.
  if (sim.dir.empty())
    return failed("MACSIM_DIR is not set; make a simulated Mac with macsim sandbox");
  return verb != nullptr ? verb->run(sim, args, stop) : usage();
}

}  // namespace tg::sim
