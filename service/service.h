// tgservice's endpoints, independent of HTTP: a request (method, path, body, Authorization
// header) goes in, a reply (status code, body, content type, outcome for the log) comes out.
// One mutex serialises all work on the store; password hashing runs outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/secrets.h"
#include "service/service_clock.h"
#include "service/store.h"

namespace tgservice {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string outcome;  // "success" or "failure: <message>"; never a secret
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
};

// Bodies larger than this are refused before they are read.
[[nodiscard]] std::size_t maxRequestBytes(const ServiceOptions& options);

class Service {
 public:
  // Creates the tables when absent. Throws SqliteError when the database is unusable.
  Service(SqliteDb& db, const ServiceClock& clock, ServiceOptions options);

  // Never throws.
  Reply handle(std::string_view method, std::string_view path, std::string_view body,
               std::string_view authorization);

 private:
  using json = nlohmann::json;

  Reply route(std::string_view method, std::string_view path, std::string_view body,
              std::string_view authorization);

  // Devices.
  Reply pcMonitorInfo(const json& request);
  Reply toggleMonitor(const json& request);
  Reply extensionRequest(const json& request);
  Reply deviceInfo(const json& request);
  Reply updateDeviceInfo(const json& request);
  Reply deleteDevice(const json& request);
  // Setup application accounts.
  Reply getInfo(const json& request);
  Reply registerAccount(const json& request);
  Reply pcSocialLoginAuth(const json& request);
  Reply socialReg(const json& request);
  // Releases.
  Reply releaseFile(bool signature);
  // Parent API.
  Reply parentApi(std::string_view method, std::string_view path, std::string_view body,
                  std::string_view authorization);
  Reply apiLogin(const json& request);
  Reply apiDevice(std::int64_t accountId, std::string_view method, std::int64_t deviceId,
                  std::string_view action, const json& request);
  Reply apiDecideExtension(std::int64_t accountId, std::int64_t id, const json& request);
  Reply apiDecideSocialLogin(std::int64_t accountId, std::int64_t id, const json& request);
  Reply apiPublishRelease(std::int64_t accountId, const json& request);

  // The account of the e-mail address when the password is its own. Takes the lock for the
  // lookup only: the slow hash check runs outside it.
  std::optional<Account> accountOfPassword(const std::string& email, const std::string& password);
  // Issues a new access token for the account; the caller holds the lock inside a transaction.
  std::string issueToken(std::int64_t accountId);
  // The account of a valid token, or absent. The caller holds the lock.
  std::optional<std::int64_t> accountOfToken(std::string_view token);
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
};

}  // namespace tgservice
