// What every group of tgservice's endpoints shares: the store, the clock, the options, the
// login limits and the password hashing. The store is reachable only through a LockedStore,
// which holds a database connection for this caller alone for as long as it lives (with SQLite
// the one connection under the process's mutex, with PostgreSQL one of the pool); the helpers
// that read or write the store take a LockedStore, so none can run without it. Password hashing
// runs outside it. Everything that must hold across requests lives in the database, so several
// instances can serve side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/device_cookies.h"
#include "service/login_limits.h"
#include "service/mail.h"
#include "service/refusals.h"
#include "service/replies.h"
#include "service/secrets.h"
#include "service/service_clock.h"
#include "service/store.h"

namespace tg::service {

// The header fields of the device's proof: the time and signature a Mac's request carries, the
// public key the setup application sends with the device registration, and the session fields of
// a Mac's request (see common/request_signature.h). Empty when absent.
struct ProofHeaders {
  std::string time;
  std::string signature;
  std::string deviceKey;
  std::string session;
  std::string sessionProof;
  // Not a proof of the Mac's: the device cookie a browser or the setup application sends with a
  // login (see device_cookies.h).
  std::string deviceCookie;
};

struct ServiceOptions {
  std::int64_t maxDevices = 5;                     // devices per account ("child max reached")
  double defaultLatestVersion = 1.0;               // latest_version while no release is published
  std::string publisherEmail;                      // the one account that may publish releases
  std::optional<ReleaseKey> releaseKey;            // signs published releases
  std::int64_t tokenLifetime = 30 * 86400;         // seconds of the service clock
  std::int64_t extensionWindow = 180;              // seconds an extension request stays open
  std::int64_t socialLoginWindow = 30 * 60;        // seconds a social login may be approved
  std::size_t maxBodyBytes = 64 * 1024;            // every request but a release upload
  std::size_t maxReleaseBytes = 48 * 1024 * 1024;  // a release upload (base64 inside JSON)
  LoginLimits loginLimits;                         // failed password logins before 429
  // Within the login limits' window, from one network address: registrations and social-login
  // requests before 429.
  int registrationsPerAddress = 5;
  int socialLoginsPerAddress = 20;
  // Social logins of one account waiting for the parent's decision, and of those the ones
  // requested from one network address. The newest are shown: a further request takes the place
  // of the oldest one of its address, or else of the oldest one of all.
  std::int64_t openSocialLoginsPerAccount = 5;
  // Where e-mail to the parents goes out; without it nothing is queued.
  std::optional<MailOptions> mail;
  std::int64_t openSocialLoginsPerAddress = 2;
};

// What a request has done in a transaction of its own, kept across its runs: a run that met a
// concurrent change is rolled back and runs again, but what was committed apart before must not
// be done twice.
struct OnceAcrossRuns {
  // The request's count against its address's allowance, once made: its refusal, or none.
  std::optional<std::optional<Reply>> addressCount;
};

// Password hashes (argon2id, 64 MiB each) computed at the same time; further logins wait.
inline constexpr std::ptrdiff_t kConcurrentHashes = 2;

// The store on a connection held for this caller alone: made by ServiceCore::lockStore, given
// back when it goes.
class LockedStore {
 public:
  explicit LockedStore(Database& database)
      : lease_(database.acquire()), store_(lease_.connection()) {}
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;

  Store* operator->() { return &store_; }
  Store& operator*() { return store_; }

 private:
  ConnectionLease lease_;
  Store store_;
};

class ServiceCore {
 public:
  // Creates or migrates the tables. Throws StoreError when the database is unusable,
  // StoreUnavailable when it cannot be reached.
  ServiceCore(Database& database, const ServiceClock& clock, ServiceOptions options);

  // Takes a connection; the store is reachable while the result lives.
  [[nodiscard]] LockedStore lockStore() { return LockedStore(database_); }
  [[nodiscard]] std::int64_t now() const { return clock_.now(); }
  // The unscaled clock, for the time of signed requests.
  [[nodiscard]] std::int64_t unscaledNow() const { return clock_.unscaledNow(); }
  [[nodiscard]] const ServiceOptions& options() const { return options_; }
  // Requests refused in the Macs' names, counted before they are written, and per address.
  [[nodiscard]] RefusalTally& refusalTally() { return refusalTally_; }
  [[nodiscard]] AddressRefusals& addressRefusals() { return addressRefusals_; }

  // The account of the e-mail address when the password is its own; otherwise the refusal:
  // 401, or 429 with Retry-After while the account or the address has failed too often. Holds
  // the store for the lookup and the count only: the slow hash check runs outside it. An unknown
  // address costs the same hash check as a known one.
  // deviceCookie: the cookie the sender holds, or empty; a valid one for the account frees the
  // login from its address's counts (see login_limits.h).
  [[nodiscard]] std::variant<Account, Reply> passwordLogin(const std::string& email,
                                                           const std::string& password,
                                                           std::string_view client,
                                                           std::string_view deviceCookie = {});
  // The reply to a successful login with a new device cookie for the account of the e-mail
  // address set.
  [[nodiscard]] Reply withDeviceCookie(Reply reply, const std::string& email);
  // True when the cookie is a valid device cookie for the account of the e-mail address. Cheap:
  // no store, no password hash.
  [[nodiscard]] bool holdsDeviceCookie(std::string_view cookie, const std::string& email);
  // Counts one request of the kind ("registration", "social login") from the network address,
  // or refuses it with 429 and Retry-After when the address has made `limit` of them within the
  // login limits' window. An empty address is not limited. Takes the store.
  [[nodiscard]] std::optional<Reply> countPerAddress(const std::string& kind,
                                                     std::string_view client, int limit);
  // The same, counted once however often the request runs.
  [[nodiscard]] std::optional<Reply> countPerAddressOnce(OnceAcrossRuns& once,
                                                         const std::string& kind,
                                                         std::string_view client, int limit);
  // The account id the social login answers for an e-mail address that has no account: the
  // same for the address every time and in every instance, and not to be told from a real id
  // by anyone without the service's key. Takes the store the first time.
  [[nodiscard]] std::int64_t standInAccountId(const std::string& email);
  // The argon2id hash of a new password, at most kConcurrentHashes at a time; empty on failure.
  [[nodiscard]] std::string hashNewPassword(const std::string& password);
  // Issues a new access token for the account; the caller runs a transaction.
  [[nodiscard]] std::string issueToken(LockedStore& store, std::int64_t accountId,
                                       TokenScope scope) const;
  // The account of a valid token that reaches the scope, or absent.
  [[nodiscard]] std::optional<std::int64_t> accountOfToken(LockedStore& store,
                                                           std::string_view token,
                                                           TokenScope scope) const;
  // The account of the parent API's bearer token, or absent. Takes the store.
  [[nodiscard]] std::optional<std::int64_t> accountOfBearer(std::string_view authorization);
  // True for the one account that may publish releases.
  [[nodiscard]] bool isPublisher(const Account& account) const;
  // The state of the device's open extension request ("RQ", "AL", "RE"), or empty.
  [[nodiscard]] std::string extensionState(LockedStore& store, std::int64_t deviceId) const;
  // The policy as the Macs read it. Settings that are not set are left out, or null for the
  // parent API.
  [[nodiscard]] nlohmann::json policyData(LockedStore& store, const Device& device,
                                          bool unsetAsNull = false) const;
  // The same with what the answer needs beside the device read already.
  [[nodiscard]] nlohmann::json policyData(const Device& device, const Store::PolicyExtras& extras,
                                          bool unsetAsNull = false) const;

 private:
  // Checks the password against the hash, at most kConcurrentHashes at a time.
  bool checkPassword(const std::string& hash, const std::string& password);
  // The state of an extension request made at `created`, or empty once its time is over.
  std::string openExtensionState(std::optional<std::int64_t> created,
                                 const std::string& state) const;

  Database& database_;
  const ServiceClock& clock_;
  const ServiceOptions options_;
  const LoginLimiter loginLimiter_;
  RefusalTally refusalTally_;
  AddressRefusals addressRefusals_;
  std::counting_semaphore<kConcurrentHashes> hashSlots_{kConcurrentHashes};
  // A hash of no one's password, checked for unknown e-mail addresses; made on first use.
  std::once_flag dummyHashOnce_;
  std::string dummyHash_;
  // The key of the stand-in account ids, read from the store on first use.
  std::mutex standInKeyMutex_;
  std::string standInKey_;
  // The device cookies under the service's key, read from the store on first use.
  const DeviceCookies& deviceCookies();
  std::mutex deviceCookiesMutex_;
  std::unique_ptr<DeviceCookies> deviceCookies_;
};

}  // namespace tg::service
