// Fakes of the seam for unit tests: each one is a small story the test steers, and a record
// the test reads back.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/clock.h"
#include "common/platform/commands.h"
#include "common/platform/console.h"
#include "common/platform/defaults.h"
#include "common/platform/desktop.h"
#include "common/platform/http.h"

namespace tg::testing {

class FakeConsole final : public Console {
 public:
  void print(const std::string& line) override;
  std::vector<std::string> lines() const;
  // True when some printed line equals the text.
  bool printed(const std::string& line) const;
  // True when some printed line contains the text.
  bool printedContaining(const std::string& fragment) const;
  // Index of the first line equal to the text, or -1.
  int indexOf(const std::string& line) const;
  // True when every text was printed as a whole line, each after the one before it (other lines
  // may come between). A missing line fails it, unlike comparing two indexOf results.
  bool printedInOrder(const std::vector<std::string>& expected) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FakeCommands final : public Commands {
 public:
  enum class Kind { Shell, ShellQuietly, Program, AppleScript };
  struct Call {
    Kind kind;
    std::string text;               // the command line, script source, or program and args
    std::vector<std::string> argv;  // program and arguments (Program only)
  };
  using ShellAnswer = std::optional<std::string>;

  // Every later run of exactly this command line (or "program arg1 arg2" for runProgram) prints
  // the output.
  void answer(const std::string& command, ShellAnswer output);
  // The next run of this command prints the output; later runs fall back to the other rules.
  void answerOnce(const std::string& command, ShellAnswer output);
  // Every run of a command containing the fragment prints the output (checked after exact rules).
  void answerContaining(const std::string& fragment, ShellAnswer output);
  // A handler consulted first; it returns nullopt to leave the call to the rules.
  void setHandler(std::function<std::optional<ShellAnswer>(const Call&)> handler);
  // Scripts: exact source text.
  void answerScript(const std::string& source, ScriptOutcome outcome);
  void answerScriptOnce(const std::string& source, ScriptOutcome outcome);
  static ScriptOutcome ok(const std::string& value) { return {ScriptOutcome::Kind::Ok, value, {}}; }
  static ScriptOutcome runtimeError(const std::string& info) {
    return {ScriptOutcome::Kind::RuntimeError, {}, info};
  }
  static ScriptOutcome compileError() { return {ScriptOutcome::Kind::CompileError, {}, {}}; }

  std::vector<Call> calls() const;
  // The texts of every call, in order.
  std::vector<std::string> ran() const;
  // How many calls had exactly this text.
  int count(const std::string& text) const;
  // How many calls contained the fragment.
  int countContaining(const std::string& fragment) const;
  void clear();

  std::optional<std::string> runShell(const std::string& commandLine) override;
  std::optional<std::string> runShellQuietly(const std::string& commandLine) override;
  std::optional<std::string> runProgram(const std::string& program,
                                        const std::vector<std::string>& arguments) override;
  ScriptOutcome executeAppleScript(const std::string& source) override;

 private:
  ShellAnswer lookup(const Call& call);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, ShellAnswer> exact_;
  std::map<std::string, std::deque<ShellAnswer>> once_;
  std::vector<std::pair<std::string, ShellAnswer>> containing_;
  std::function<std::optional<ShellAnswer>(const Call&)> handler_;
  std::map<std::string, ScriptOutcome> scripts_;
  std::map<std::string, std::deque<ScriptOutcome>> scriptsOnce_;
};

class FakeHttp final : public Http {
 public:
  struct Request {
    std::string url;
    HttpHeaders headers;
    std::string body;
    // The body parsed as JSON (null when it is not JSON).
    nlohmann::json json() const;
  };
  // Answers every request whose URL contains the fragment with the body.
  void answer(const std::string& urlFragment, const std::string& body);
  // Answers the next request whose URL contains the fragment; then the other rules apply.
  void answerOnce(const std::string& urlFragment, const std::string& body);
  // The next request whose URL contains the fragment fails in transport.
  void failOnce(const std::string& urlFragment,
                const std::string& error = "The network connection was lost.");
  // A handler consulted first; nullopt leaves the request to the rules.
  void setHandler(std::function<std::optional<Result<std::string>>(const Request&)> handler);

  std::vector<Request> requests() const;
  // Requests whose URL contains the fragment.
  std::vector<Request> requestsTo(const std::string& urlFragment) const;
  void clear();

  // Unscripted requests fail in transport with "Could not connect to the server." Answers carry
  // no header fields.
  Result<HttpAnswer> exchange(const std::string& url, const HttpHeaders& headers,
                              const std::string& body) override;

 private:
  Result<std::string> scriptedAnswer(const std::string& url, const HttpHeaders& headers,
                                     const std::string& body);

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::vector<std::pair<std::string, Result<std::string>>> once_;
  std::function<std::optional<Result<std::string>>(const Request&)> handler_;
};

// Virtual time: sleeping advances it at once and is recorded.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double now = 1'765'800'000, double uptime = 3600)
      : now_(now), uptime_(uptime) {}
  double now() override;
  double uptime() override;
  void sleepFor(double seconds) override;
  std::string localTimeZone() override;

  void setNow(double now);
  // The Mac's time zone from now on; "Etc/UTC" until set.
  void setLocalTimeZone(std::string zone);
  void setUptime(double uptime);
  void advance(double seconds);
  std::vector<double> sleeps() const;
  double totalSlept() const;
  // Called after every sleep with its length (for example to end a loop after N sleeps).
  void onSleep(std::function<void(double)> hook);

 private:
  mutable std::mutex mutex_;
  double now_;
  double uptime_;
  std::string zone_ = "Etc/UTC";
  std::vector<double> sleeps_;
  std::function<void(double)> hook_;
};

class FakeDefaults final : public Defaults {
 public:
  std::optional<std::int64_t> integer(const std::string& key) override;
  std::optional<bool> boolean(const std::string& key) override;
  std::optional<std::string> text(const std::string& key) override;
  Status setInteger(const std::string& key, std::int64_t value) override;
  Status setBoolean(const std::string& key, bool value) override;
  Status setText(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;
  // Deferred changes behave as FileDefaults' do: the reads above see them at once, and they are
  // written with the next change that changes a written value, by flushDeferred(), or by a
  // deferred change once the limit has passed on its clock.
  Status setIntegerDeferred(const std::string& key, std::int64_t value,
                            const DeferLimit& limit) override;
  Status flushDeferred() override;
  // Sets a value up for a test as the setters above do, with no outcome to look at.
  void put(const std::string& key, nlohmann::json value);
  bool has(const std::string& key) const;
  // The value as last written, without deferred changes: what another process would read.
  std::optional<std::int64_t> writtenInteger(const std::string& key) const;
  bool isDeferred(const std::string& key) const;
  // From now on every write fails with this line and changes nothing written (deferred changes
  // stay deferred); an empty one ends that.
  void failWrites(std::string failure);

 private:
  Status store(const std::string& key, std::optional<nlohmann::json> value);
  // The value a read sees, or null.
  const nlohmann::json* find(const std::string& key) const;
  void writeDeferred();

  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> values_;
  std::map<std::string, nlohmann::json> deferred_;
  std::optional<double> deferredSince_;
  std::string failure_;
};

class FakeDesktop final : public Desktop {
 public:
  std::optional<FrontmostApplication> frontmostApplication() override;
  double secondsSinceLastInput() override;
  bool isNetworkReachable() override;
  bool isAccessibilityTrusted() override;
  void showModalAlert(const std::string& message) override;
  std::optional<CodeSigningIdentity> codeSigningIdentity(const std::string& bundlePath) override;

  void setFrontmost(std::optional<FrontmostApplication> app);
  void setFrontmost(const std::string& name, int pid = 4242, const std::string& bundlePath = {},
                    const std::string& bundleIdentifier = {});
  // The signature of the bundle at the path (absent: it cannot be told, the default).
  void setCodeSigning(const std::string& bundlePath, std::optional<CodeSigningIdentity> identity);
  // The bundle paths whose signature was asked for, in order.
  std::vector<std::string> signaturesAsked() const;
  void setIdleSeconds(double seconds);
  void setReachable(bool reachable);
  // Answers of isNetworkReachable in turn; the last one repeats.
  void setReachableSequence(std::vector<bool> answers);
  void setAccessibilityTrusted(bool trusted);
  std::vector<std::string> alerts() const;

 private:
  mutable std::mutex mutex_;
  std::optional<FrontmostApplication> frontmost_;
  double idle_ = 0;
  std::deque<bool> reachable_{true};
  bool trusted_ = true;
  std::vector<std::string> alerts_;
  std::map<std::string, std::optional<CodeSigningIdentity>> signatures_;
  std::vector<std::string> signaturesAsked_;
};

}  // namespace tg::testing
