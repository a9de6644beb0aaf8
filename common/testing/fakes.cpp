#include "common/testing/fakes.h"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace tg::testing {

// ---- FakeConsole

void FakeConsole::print(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

std::vector<std::string> FakeConsole::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Matches a whole line. indexOf takes the lock, so none is taken here.
bool FakeConsole::printed(const std::string& line) const {
  return indexOf(line) >= 0;
}

bool FakeConsole::printedContaining(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& l : lines_) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Gives the position of the first equal line, or -1, so two results can be compared to check
// order.
int FakeConsole::indexOf(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i] == line) return static_cast<int>(i);
  }
  return -1;
}

// Other lines may stand between the expected ones: after "a", "x", "b" the list {"a", "b"} is
// found and {"b", "a"} is not. An empty list is found in any output.
bool FakeConsole::printedInOrder(const std::vector<std::string>& expected) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto from = lines_.begin();
  for (const std::string& text : expected) {
    const auto at = std::find(from, lines_.end(), text);
    if (at == lines_.end()) return false;
    // The search goes on behind the match, so a text expected twice must have been printed twice.
    from = std::next(at);
  }
  return true;
}

void FakeConsole::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// ---- FakeCommands

void FakeCommands::answer(const std::string& command, ShellAnswer output) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later answer for the same command replaces the earlier one.
  exact_[command] = std::move(output);
}

void FakeCommands::answerOnce(const std::string& command, ShellAnswer output) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers for one command queue up and are used in the order they were added.
  once_[command].push_back(std::move(output));
}

void FakeCommands::answerContaining(const std::string& fragment, ShellAnswer output) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fragments are tried in the order added and the first match wins, so a broad fragment added
  // early hides a narrower one added later.
  containing_.emplace_back(fragment, std::move(output));
}

void FakeCommands::setHandler(std::function<std::optional<ShellAnswer>(const Call&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void FakeCommands::answerScript(const std::string& source, ScriptOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[source] = std::move(outcome);
}

void FakeCommands::answerScriptOnce(const std::string& source, ScriptOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  scriptsOnce_[source].push_back(std::move(outcome));
}

std::vector<FakeCommands::Call> FakeCommands::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeCommands::ran() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  // Texts of all kinds of call, AppleScript sources included, come in the order the calls were
  // made.
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.text);
  return out;
}

int FakeCommands::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& c : calls_) n += c.text == text ? 1 : 0;
  return n;
}

int FakeCommands::countContaining(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& c : calls_) n += c.text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

// Forgets the recorded calls only; scripted answers and the handler stay in force.
void FakeCommands::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Records the call, then asks in turn the handler, the one-time answers, the exact answers and the
// fragments. With a one-time "x" and a lasting "y" for the same command, the first run gives "x"
// and later ones "y".
FakeCommands::ShellAnswer FakeCommands::lookup(const Call& call) {
  std::function<std::optional<ShellAnswer>(const Call&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    handler = handler_;
  }
  // The handler runs unlocked so that it may itself script further answers.
  if (handler) {
    // An absent result means the handler leaves this call to the scripted answers.
    if (auto a = handler(call)) return *a;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A used-up queue stays in the map, so finding the command is not enough: front() on an empty
  // queue would be undefined.
  if (auto it = once_.find(call.text); it != once_.end() && !it->second.empty()) {
    ShellAnswer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (auto it = exact_.find(call.text); it != exact_.end()) return it->second;
  for (const auto& [fragment, output] : containing_) {
    if (call.text.find(fragment) != std::string::npos) return output;
  }
  // A command nobody scripted yields empty output, not an absent answer.
  return std::string();
}

std::optional<std::string> FakeCommands::runShell(const std::string& commandLine) {
  return lookup({Kind::Shell, commandLine, {}});
}

std::optional<std::string> FakeCommands::runShellQuietly(const std::string& commandLine) {
  return lookup({Kind::ShellQuietly, commandLine, {}});
}

// The text used for matching is the program and its arguments joined by spaces, such as "/bin/ls
// -l /tmp". Arguments {"a b"} and {"a", "b"} give the same text; only argv tells them apart.
std::optional<std::string> FakeCommands::runProgram(const std::string& program,
                                                    const std::vector<std::string>& arguments) {
  Call call{Kind::Program, program, {program}};
  for (const auto& a : arguments) {
    call.text += " " + a;
    call.argv.push_back(a);
  }
  return lookup(call);
}

// Scripts are matched by their full source, one-time outcomes first. The handler is not asked, so
// the lock can be held throughout.
ScriptOutcome FakeCommands::executeAppleScript(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({Kind::AppleScript, source, {}});
  if (auto it = scriptsOnce_.find(source); it != scriptsOnce_.end() && !it->second.empty()) {
    ScriptOutcome o = std::move(it->second.front());
    it->second.pop_front();
    return o;
  }
  if (auto it = scripts_.find(source); it != scripts_.end()) return it->second;
  // An unscripted source succeeds with an empty result.
  return ok("");
}

// ---- FakeHttp

nlohmann::json FakeHttp::Request::json() const {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  return nlohmann::json::parse(body, nullptr, false);
}

// The fragment may stand anywhere in the URL. The earliest matching entry wins, so a second answer
// for the same fragment does not replace the first, unlike with FakeCommands::answer.
void FakeHttp::answer(const std::string& urlFragment, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.emplace_back(urlFragment, body);
}

void FakeHttp::answerOnce(const std::string& urlFragment, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  once_.emplace_back(urlFragment, tg::Result<std::string>(body));
}

// Shares one list with answerOnce, so a failure and then an answer for the same fragment are
// played back in that order.
void FakeHttp::failOnce(const std::string& urlFragment, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  once_.emplace_back(urlFragment, tg::Result<std::string>(tg::Failure{error}));
}

void FakeHttp::setHandler(
    std::function<std::optional<Result<std::string>>(const Request&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeHttp::Request> FakeHttp::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<FakeHttp::Request> FakeHttp::requestsTo(const std::string& urlFragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.url.find(urlFragment) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Only the recorded requests go; unused one-time answers remain.
void FakeHttp::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

Result<HttpAnswer> FakeHttp::exchange(const std::string& url, const HttpHeaders& headers,
                                      const std::string& body) {
  Result<std::string> answer = scriptedAnswer(url, headers, body);
  if (!answer) return Failure{answer.error()};
  return HttpAnswer{std::move(*answer), {}};
}

// The request is recorded before an answer is chosen, so failed requests show up in requests()
// too. The handler comes first, then the one-time entries, then the lasting answers.
Result<std::string> FakeHttp::scriptedAnswer(const std::string& url, const HttpHeaders& headers,
                                             const std::string& body) {
  Request request{url, headers, body};
  std::function<std::optional<Result<std::string>>(const Request&)> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  if (handler) {
    if (auto r = handler(request)) return *r;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = once_.begin(); it != once_.end(); ++it) {
    if (url.find(it->first) != std::string::npos) {
      // The result is moved out before the erase, which destroys the entry.
      Result<std::string> r = std::move(it->second);
      once_.erase(it);
      return r;
    }
  }
  for (const auto& [fragment, answerBody] : answers_) {
    if (url.find(fragment) != std::string::npos) return answerBody;
  }
  // A URL that nothing matches fails in transport, as if the server were down.
  return Failure{"Could not connect to the server."};
}

// ---- FakeClock

double FakeClock::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

std::string FakeClock::localTimeZone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return zone_;
}

void FakeClock::setLocalTimeZone(std::string zone) {
  std::lock_guard<std::mutex> lock(mutex_);
  zone_ = std::move(zone);
}

double FakeClock::uptime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return uptime_;
}

// Returns without waiting and moves both clocks instead: with now at 100 and uptime at 50, a sleep
// of 5 leaves 105 and 55.
void FakeClock::sleepFor(double seconds) {
  std::function<void(double)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(seconds);
    // A zero or negative sleep is recorded and reaches the hook, but time never runs backwards.
    if (seconds > 0) {
      now_ += seconds;
      uptime_ += seconds;
    }
    hook = hook_;
  }
  // The hook sees the time after the sleep and, with the lock released, may read or set the clock
  // itself.
  if (hook) hook(seconds);
}

// Moves the wall clock alone, as when the date is changed by hand; uptime keeps its value.
void FakeClock::setNow(double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = now;
}

void FakeClock::setUptime(double uptime) {
  std::lock_guard<std::mutex> lock(mutex_);
  uptime_ = uptime;
}

// Lets time pass without a recorded sleep and without calling the hook.
void FakeClock::advance(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += seconds;
  uptime_ += seconds;
}

std::vector<double> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

double FakeClock::totalSlept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::accumulate(sleeps_.begin(), sleeps_.end(), 0.0);
}

void FakeClock::onSleep(std::function<void(double)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

// ---- FakeDefaults

const nlohmann::json* FakeDefaults::find(const std::string& key) const {
  // A deferred value hides the written one, so readers see the newest value. The pointer leads
  // into the map and holds only while the caller keeps the lock.
  if (auto it = deferred_.find(key); it != deferred_.end()) return &it->second;
  if (auto it = values_.find(key); it != values_.end()) return &it->second;
  return nullptr;
}

std::optional<std::int64_t> FakeDefaults::integer(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* value = find(key);
  if (!value) return std::nullopt;
  return defaultsInteger(*value);
}

std::optional<bool> FakeDefaults::boolean(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* value = find(key);
  if (!value) return std::nullopt;
  // A stored boolean is taken as it is; otherwise a value that reads as an integer counts as true
  // unless it is 0.
  if (value->is_boolean()) return value->get<bool>();
  if (auto n = defaultsInteger(*value)) return *n != 0;
  return std::nullopt;
}

std::optional<std::string> FakeDefaults::text(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json* value = find(key);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // An integer is given as its decimal text, 42 as "42"; booleans, fractions and other kinds count
  // as absent.
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

// Moves every deferred value over its written one and ends the waiting period. The caller holds
// the lock and has already checked for a scripted failure.
void FakeDefaults::writeDeferred() {
  for (auto& [key, value] : deferred_) values_[key] = std::move(value);
  deferred_.clear();
  deferredSince_.reset();
}

// The common path of the immediate setters and of remove, where an absent value means removal. A
// scripted failure returns before anything changes, deferred values included.
Status FakeDefaults::store(const std::string& key, std::optional<nlohmann::json> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_.empty()) return Failure{failure_};
  const auto it = values_.find(key);
  // Must be worked out before the maps change. Removing a key that was never written counts as
  // unchanged.
  const bool unchanged =
      value ? (it != values_.end() && it->second == *value) : it == values_.end();
  // An immediate write or removal overrides a value still waiting for the same key, which would
  // otherwise come back at the next flush.
  deferred_.erase(key);
  if (value) {
    values_[key] = std::move(*value);
  } else {
    values_.erase(key);
  }
  // As in the file, the deferred changes are written along with a change of a written value.
  if (!unchanged) writeDeferred();
  // Dropping this key may have emptied the deferred set, and then no waiting period may run on.
  if (deferred_.empty()) deferredSince_.reset();
  return {};
}

// The status is dropped, so while writes are set to fail this leaves the old value in place.
void FakeDefaults::put(const std::string& key, nlohmann::json value) {
  (void)store(key, std::move(value));
}

Status FakeDefaults::setInteger(const std::string& key, std::int64_t value) {
  return store(key, value);
}

Status FakeDefaults::setBoolean(const std::string& key, bool value) {
  return store(key, value);
}

Status FakeDefaults::setText(const std::string& key, const std::string& value) {
  return store(key, value);
}

Status FakeDefaults::remove(const std::string& key) {
  return store(key, std::nullopt);
}

Status FakeDefaults::setIntegerDeferred(const std::string& key, std::int64_t value,
                                        const DeferLimit& limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const nlohmann::json next = value;
  // Going back to the written value cancels the deferral: with 10 written and 12 waiting, setting
  // 10 leaves nothing to write for this key.
  if (auto it = values_.find(key); it != values_.end() && it->second == next) {
    deferred_.erase(key);
  } else {
    deferred_[key] = next;
  }
  if (!deferredWriteDue(!deferred_.empty(), deferredSince_, limit)) return {};
  // Failure matters only once a write is due. The new value stays deferred, so readers still see
  // it and a later flush can write it.
  if (!failure_.empty()) return Failure{failure_};
  writeDeferred();
  return {};
}

Status FakeDefaults::flushDeferred() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With nothing waiting this succeeds even while writes are set to fail.
  if (deferred_.empty()) return {};
  if (!failure_.empty()) return Failure{failure_};
  writeDeferred();
  return {};
}

// The empty text lets writes succeed again.
void FakeDefaults::failWrites(std::string failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(failure);
}

// Counts deferred values too.
bool FakeDefaults::has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(key) != nullptr;
}

// Looks past deferred values: with 10 written and 12 waiting, integer gives 12 and this gives 10.
std::optional<std::int64_t> FakeDefaults::writtenInteger(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return defaultsInteger(it->second);
}

bool FakeDefaults::isDeferred(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deferred_.count(key) != 0;
}

// ---- FakeDesktop

std::optional<FrontmostApplication> FakeDesktop::frontmostApplication() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frontmost_;
}

double FakeDesktop::secondsSinceLastInput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

bool FakeDesktop::isNetworkReachable() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool answer = reachable_.front();
  // The last answer is kept and repeated, so {false, true} gives false, true, true and so on. The
  // queue must never become empty, as front() needs an element.
  if (reachable_.size() > 1) reachable_.pop_front();
  return answer;
}

bool FakeDesktop::isAccessibilityTrusted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return trusted_;
}

// Records the message and returns at once; nothing waits for a click.
void FakeDesktop::showModalAlert(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  alerts_.push_back(message);
}

void FakeDesktop::setFrontmost(std::optional<FrontmostApplication> app) {
  std::lock_guard<std::mutex> lock(mutex_);
  frontmost_ = std::move(app);
}

void FakeDesktop::setFrontmost(const std::string& name, int pid, const std::string& bundlePath,
                               const std::string& bundleIdentifier) {
  // An empty path becomes the usual one, so "Safari" gives "/Applications/Safari.app". The other
  // overload does the locking.
  setFrontmost(FrontmostApplication{
      pid, name, bundlePath.empty() ? "/Applications/" + name + ".app" : bundlePath,
      bundleIdentifier});
}

std::optional<CodeSigningIdentity> FakeDesktop::codeSigningIdentity(const std::string& bundlePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every question is noted, repeated ones and unknown paths too, so a test can tell how often a
  // signature was looked up.
  signaturesAsked_.push_back(bundlePath);
  const auto found = signatures_.find(bundlePath);
  // A path never set and one set to no identity give the same absent result.
  return found == signatures_.end() ? std::nullopt : found->second;
}

void FakeDesktop::setCodeSigning(const std::string& bundlePath,
                                 std::optional<CodeSigningIdentity> identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  signatures_[bundlePath] = std::move(identity);
}

std::vector<std::string> FakeDesktop::signaturesAsked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaturesAsked_;
}

void FakeDesktop::setIdleSeconds(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ = seconds;
}

void FakeDesktop::setReachable(bool reachable) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces whatever is left of an earlier sequence with one lasting answer.
  reachable_ = {reachable};
}

void FakeDesktop::setReachableSequence(std::vector<bool> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty sequence would leave no answer to give, so it stands for reachable.
  if (answers.empty()) answers.push_back(true);
  reachable_.assign(answers.begin(), answers.end());
}

void FakeDesktop::setAccessibilityTrusted(bool trusted) {
  std::lock_guard<std::mutex> lock(mutex_);
  trusted_ = trusted;
}

std::vector<std::string> FakeDesktop::alerts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alerts_;
}

}  // namespace tg::testing
