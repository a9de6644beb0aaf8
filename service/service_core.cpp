/*
 * Holds what the endpoint groups share: password checks, tokens, device cookies, per-address
 * counts and the policy JSON of a device. Functions handed a LockedStore work inside their
 * caller's hold of it; the others that need the store take it themselves through lockStore(). Two
 * keys are read from the store once and then kept in memory, each behind its own mutex, which is
 * taken before the store. Password hashing is slow, so a login lets go of the store while it
 * hashes and takes it again to record the outcome.
 */
#include "service/service_core.h"

#include "service/replies.h"

namespace tg::service {

using json = nlohmann::json;

ServiceCore::ServiceCore(Database& database, const ServiceClock& clock, ServiceOptions options)
    : database_(database),
      clock_(clock),
      options_(std::move(options)),
      loginLimiter_(options_.loginLimits) {
  // The temporary lock ends with this statement, before deviceCookies() takes the store again.
  migrateStore(lockStore()->db());
  // The key is read once here, so that checking a cookie never waits for the store.
  (void)deviceCookies();
}

// Waits for a free hash slot, which bounds how many hashes run at once. Call it without holding
// the store, or other requests wait for the hash too.
bool ServiceCore::checkPassword(const std::string& hash, const std::string& password) {
  hashSlots_.acquire();
  const bool right = verifyPassword(hash, password);
  hashSlots_.release();
  return right;
}

// Shares its slots with checkPassword. The result is empty when hashing failed, so a caller must
// test it before storing it.
std::string ServiceCore::hashNewPassword(const std::string& password) {
  hashSlots_.acquire();
  std::string hash = hashPassword(password);
  hashSlots_.release();
  return hash;
}

// The returned reference outlives the lock because the object, once made, is not replaced.
const DeviceCookies& ServiceCore::deviceCookies() {
  std::lock_guard<std::mutex> lock(deviceCookiesMutex_);
  if (!deviceCookies_) {
    LockedStore store = lockStore();
    Transaction transaction(store->db());
    const std::string key = store->serviceKey("device cookies", newAccessToken());
    transaction.commit();
    // Set only after the commit: if the transaction throws, the pointer stays null and the next
    // call tries again.
    deviceCookies_ = std::make_unique<DeviceCookies>(key);
  }
  return *deviceCookies_;
}

Reply ServiceCore::withDeviceCookie(Reply reply, const std::string& email) {
  reply.headers.emplace_back("Set-Cookie",
                             deviceCookieField(deviceCookies().issue(emailKey(email))));
  return reply;
}

// An empty nonce means that the cookie does not hold for this e-mail's key.
bool ServiceCore::holdsDeviceCookie(std::string_view cookie, const std::string& email) {
  if (cookie.empty()) return false;
  return !deviceCookies().nonceOf(cookie, emailKey(email)).empty();
}

// Runs in three steps: ask the limiter and read the account, hash with the store released, then
// record the result under a new hold. The caller gets the account, or a finished 429 or 401 reply.
std::variant<Account, Reply> ServiceCore::passwordLogin(const std::string& email,
                                                        const std::string& password,
                                                        std::string_view client,
                                                        std::string_view deviceCookie) {
  const std::string key = emailKey(email);
  const std::string address(client);
  // Read before any store is held: a successful login's reply gets its cookie while its caller
  // still holds the store.
  const DeviceCookies& cookies = deviceCookies();
  const std::string device =
      deviceCookie.empty() ? std::string() : cookies.nonceOf(deviceCookie, key);
  std::optional<Account> account;
  {
    // The enclosing block ends this hold before the hash starts.
    LockedStore store = lockStore();
    const std::int64_t wait = loginLimiter_.retryAfter(*store, key, address, device, clock_.now());
    if (wait > 0) {
      Reply refusal = failure(429, "too many logins");
      refusal.headers.emplace_back("Retry-After", std::to_string(wait));
      return refusal;
    }
    account = store->accountByEmail(email);
  }
  if (!account) {
    // Made on the first unknown address and then reused. It hashes a random token that is kept
    // nowhere, and a missing account is refused below whatever the comparison says.
    std::call_once(dummyHashOnce_, [this] { dummyHash_ = hashPassword(newAccessToken()); });
  }
  // The same hash work for an unknown address as for a known one.
  const bool right = checkPassword(account ? account->passwordHash : dummyHash_, password);
  LockedStore store = lockStore();
  Transaction transaction(store->db());
  if (!account || !right) {
    loginLimiter_.failed(*store, key, address, device, clock_.now());
    // Committed before the refusal returns, since the failure has to stay counted although the
    // login did not succeed.
    transaction.commit();
    // The same answer for an unknown address and a wrong password.
    return failure(401, "authentication_failed");
  }
  loginLimiter_.succeeded(*store, key, address, device);
  transaction.commit();
  return *account;
}

// Counts a request in the login-failure records under a subject of its own, such as "<kind>
// address <client>", so kinds do not use up each other's limit. Absent means counted and allowed.
std::optional<Reply> ServiceCore::countPerAddress(const std::string& kind, std::string_view client,
                                                  int limit) {
  // Without an address there is nothing to tell senders apart, and all of them would share one
  // count.
  if (client.empty()) return std::nullopt;
  const std::string subject = kind + " address " + std::string(client);
  const std::int64_t now = clock_.now();
  const std::int64_t window = options_.loginLimits.window;
  LockedStore store = lockStore();
  Transaction transaction(store->db());
  const auto counted = store->loginFailures(subject);
  // With a window of 900 started at 1000 and the limit reached, a request at 1600 is refused with
  // Retry-After 300; at 1900 the window is over and the request is counted. Refused requests add
  // nothing, so retrying does not lengthen the wait.
  if (counted && counted->failures >= limit && counted->windowStart + window > now) {
    Reply refusal = failure(429, "too many requests");
    refusal.headers.emplace_back("Retry-After",
                                 std::to_string(counted->windowStart + window - now));
    return refusal;
  }
  store->addLoginFailure(subject, now, window);
  transaction.commit();
  return std::nullopt;
}

std::optional<Reply> ServiceCore::countPerAddressOnce(OnceAcrossRuns& once, const std::string& kind,
                                                      std::string_view client, int limit) {
  // The caller keeps `once` across runs repeated after a conflict, so a request counts once
  // however often it runs. The outer optional says whether counting has happened, the inner one
  // holds the refusal. If counting itself throws, nothing is remembered and the next run counts.
  if (!once.addressCount) once.addressCount = countPerAddress(kind, client, limit);
  return *once.addressCount;
}

// Gives an address the same id each time without storing it, because the id depends only on the
// saved key and the e-mail key.
std::int64_t ServiceCore::standInAccountId(const std::string& email) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(standInKeyMutex_);
    if (standInKey_.empty()) {
      LockedStore store = lockStore();
      Transaction transaction(store->db());
      std::string stored = store->serviceKey("stand-in account ids", newAccessToken());
      transaction.commit();
      // Kept only once committed, so that ids are not derived from a key the database failed to
      // save.
      standInKey_ = std::move(stored);
    }
    key = standInKey_;
  }
  // The remainder is taken unsigned, so a large number cannot turn negative. With bounds 10 and
  // 20, the number 27 gives 27 % 10 + 10 = 17; kMaxId itself is not reached.
  return static_cast<std::int64_t>(keyedNumber(key, emailKey(email)) %
                                   static_cast<std::uint64_t>(kMaxId - kMinId)) +
         kMinId;
}

// The plain token exists only in the return value, as the store gets its digest: a lost token
// cannot be read back, only replaced.
std::string ServiceCore::issueToken(LockedStore& store, std::int64_t accountId,
                                    TokenScope scope) const {
  std::string token = newAccessToken();
  store->insertToken(tokenDigest(token), accountId, clock_.now() + options_.tokenLifetime, scope);
  return token;
}

std::optional<std::int64_t> ServiceCore::accountOfToken(LockedStore& store, std::string_view token,
                                                        TokenScope scope) const {
  // Tokens issued here have 64 characters; overlong input is dropped before any hashing or lookup.
  if (token.empty() || token.size() > 256) return std::nullopt;
  return store->tokenAccount(tokenDigest(token), clock_.now(), scope);
}

std::optional<std::int64_t> ServiceCore::accountOfBearer(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  // The match is exact, including case and the space. A bare "Bearer " passes here and yields an
  // empty token, which accountOfToken turns down.
  if (authorization.substr(0, kBearer.size()) != kBearer) return std::nullopt;
  LockedStore store = lockStore();
  return accountOfToken(store, authorization.substr(kBearer.size()), TokenScope::Parent);
}

bool ServiceCore::isPublisher(const Account& account) const {
  // With no publisher configured nobody is one; otherwise both addresses are compared in their key
  // form.
  return !options_.publisherEmail.empty() &&
         emailKey(account.email) == emailKey(options_.publisherEmail);
}

std::string ServiceCore::openExtensionState(std::optional<std::int64_t> created,
                                            const std::string& state) const {
  // With a window of 3600, a request created at 1000 shows its state up to 4599 and reads as empty
  // from 4600 on.
  return created && clock_.now() - *created < options_.extensionWindow ? state : std::string();
}

std::string ServiceCore::extensionState(LockedStore& store, std::int64_t deviceId) const {
  // Only the latest request counts: once it has expired, an older one is not looked up.
  const auto latest = store->latestExtension(deviceId);
  return latest ? openExtensionState(latest->created, latest->state) : std::string();
}

json ServiceCore::policyData(LockedStore& store, const Device& d, bool unsetAsNull) const {
  return policyData(d, store->policyExtras(d.id), unsetAsNull);
}

// Needs no store, so a caller that already has the extras can build the data without another
// lookup.
json ServiceCore::policyData(const Device& d, const Store::PolicyExtras& extras,
                             bool unsetAsNull) const {
  json data{
      {"id", d.id},
      {"user_id", d.accountId},
      {"child_id", d.childId},
      {"monitor_active", d.monitorActive},
      {"device_active", d.deviceActive},
      {"parameter_modified", d.parameterModified},
      {"mainswitch_gaming", d.mainswitchGaming},
      {"mainswitch_youtube", d.mainswitchYoutube},
      {"mainswitch_socialmedia", d.mainswitchSocialmedia},
      {"extension_request", openExtensionState(extras.extensionCreated, extras.extensionState)},
      {"latest_version", extras.latestVersion.value_or(options_.defaultLatestVersion)},
      {"is_school_device", d.isSchoolDevice},
      {"mainSwitchOnOff", d.mainSwitchOnOff},
      {"mandatoryBreakDuration", d.mandatoryBreakDuration},
      {"extensionAutoAllowed", d.extensionAutoAllowed},
      {"timezone", d.timezone},
      {"serverTime", clock_.now()},
  };
  // The Macs use their "not set" defaults for settings that are left out.
  const auto put = [&](const char* key, const std::optional<std::int64_t>& value) {
    if (value) {
      data[key] = *value;
    } else if (unsetAsNull) {
      // Keeps the key present for readers that must see that the setting exists but has no value.
      data[key] = nullptr;
    }
  };
  put("screen_off_start", d.screenOffStart);
  put("screen_off_stop", d.screenOffStop);
  put("mainswitch_timer", d.mainswitchTimer);
  put("mainSwitchAutoOnTime", d.mainSwitchAutoOnTime);
  put("school_hour_start", d.schoolHourStart);
  put("school_hour_stop", d.schoolHourStop);
  put("mainSwitchAutoOffTime", d.mainSwitchAutoOffTime);
  // The Mac counts the day's use with these while it cannot reach the service.
  put("daily_allowance", d.dailyAllowance);
  put("break_after", d.breakAfter);
  return data;
}

}  // namespace tg::service
