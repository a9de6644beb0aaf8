// tgservice's endpoints, independent of HTTP: a request (method, path, body, Authorization
// header) goes in, a reply (status code, body, content type, outcome for the log) comes out.
// One mutex serialises all work on the store; password hashing runs outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/login_limits.h"
#include "service/secrets.h"
#include "service/service_clock.h"
#include "service/store.h"

namespace tgservice {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string outcome;  // "success" or "failure: <message>"; never a secret
  // Further header fields of the answer (security headers, Allow, Retry-After).
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a header field, or empty.
  [[nodiscard]] std::string header(std::string_view name) const;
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
};

// Password hashes (argon2id, 64 MiB each) computed at the same time; further logins wait.
inline constexpr std::ptrdiff_t kConcurrentHashes = 2;

class Service {
 public:
  // Creates the tables when absent. Throws SqliteError when the database is unusable.
  Service(SqliteDb& db, const ServiceClock& clock, ServiceOptions options);

  // Never throws. client: the network address of the sender (limits logins per address).
  Reply handle(std::string_view method, std::string_view path, std::string_view body,
               std::string_view authorization, std::string_view client = {});

  // The largest body the endpoint takes: a transport refuses a larger one (413) before reading
  // it.
  [[nodiscard]] std::size_t bodyLimit(std::string_view method, std::string_view path) const;
  // The answer to a request that is refused on its request line and headers alone, before its
  // body is read (a release upload without the publisher's token), or absent. Never throws.
  [[nodiscard]] std::optional<Reply> refuseBeforeBody(std::string_view method,
                                                      std::string_view path,
                                                      std::string_view authorization);

 private:
  using json = nlohmann::json;

  Reply route(std::string_view method, std::string_view path, std::string_view body,
              std::string_view authorization, std::string_view client);

  // Devices.
  Reply pcMonitorInfo(const json& request);
  Reply toggleMonitor(const json& request);
  Reply extensionRequest(const json& request);
  Reply deviceInfo(const json& request);
  Reply updateDeviceInfo(const json& request);
  Reply deleteDevice(const json& request);
  // Setup application accounts.
  Reply getInfo(const json& request, std::string_view client);
  Reply registerAccount(const json& request);
  Reply pcSocialLoginAuth(const json& request);
  Reply socialReg(const json& request);
  // Releases.
  Reply releaseFile(bool signature);
  // Parent API.
  Reply parentApi(std::string_view method, std::string_view path, std::string_view body,
                  std::string_view authorization, std::string_view client);
  Reply apiLogin(const json& request, std::string_view client);
  Reply apiDevice(std::int64_t accountId, std::string_view method, std::int64_t deviceId,
                  std::string_view action, const json& request);
  Reply apiDecideExtension(std::int64_t accountId, std::int64_t id, const json& request);
  Reply apiDecideSocialLogin(std::int64_t accountId, std::int64_t id, const json& request);
  Reply apiPublishRelease(std::int64_t accountId, const json& request);

  // The account of the e-mail address when the password is its own; otherwise the refusal:
  // 401, or 429 with Retry-After while the account or the address has failed too often. Takes
  // the lock for the lookup only: the slow hash check runs outside it. An unknown address costs
  // the same hash check as a known one.
  std::variant<Account, Reply> passwordLogin(const std::string& email, const std::string& password,
                                             std::string_view client);
  // Checks the password against the hash, at most kConcurrentHashes at a time.
  bool checkPassword(const std::string& hash, const std::string& password);
  // Issues a new access token for the account; the caller holds the lock inside a transaction.
  std::string issueToken(std::int64_t accountId, TokenScope scope);
  // The account of a valid token that reaches the scope, or absent. The caller holds the lock.
  std::optional<std::int64_t> accountOfToken(std::string_view token, TokenScope scope);
  // The account of the parent API's bearer token, or absent. Takes the lock.
  std::optional<std::int64_t> accountOfBearer(std::string_view authorization);
  // True for the one account that may publish releases.
  bool isPublisher(const Account& account) const;
  double latestVersion();
  std::string extensionState(std::int64_t deviceId);
  // The policy as the Macs read it. Settings that are not set are left out, or null for the
  // parent API.
  json policyData(const Device& device, bool unsetAsNull = false);
  json deviceView(Device& device);

  Store store_;
  const ServiceClock& clock_;
  ServiceOptions options_;
  std::mutex mutex_;
  LoginLimiter loginLimiter_;
  std::counting_semaphore<kConcurrentHashes> hashSlots_{kConcurrentHashes};
  // A hash of no one's password, checked for unknown e-mail addresses; made on first use.
  std::once_flag dummyHashOnce_;
  std::string dummyHash_;
};

}  // namespace tgservice
