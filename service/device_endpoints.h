// The endpoints the Mac calls: the policy request and usage report, the switch and time-zone
// reports, extension requests, and the device registration the setup application makes for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/mac_sessions.h"
#include "service/refusals.h"
#include "service/replies.h"
#include "service/service_core.h"

namespace tg::service {

// A request to the Mac's endpoints as it came: its path and body as signed, and the header fields
// that prove who sent it.
// What the proof of one request came to, kept across the runs of its handler: a run that the
// store rolls back after a conflict runs again, and the session number the first run accepted is
// no replay then.
struct ProofOutcome {
  std::optional<std::int64_t> sessionDevice;  // the device whose session proved the request
  std::string sessionOffer;                   // a session opened for the answer's header field
  // The request proved whose it is: a device key's (a signature or a session), or for the parent
  // API a parent's token.
  bool proven = false;
  bool refusalCounted = false;  // the request's refusal is counted (in the tally, per address)
  // Counts of refused requests taken from the tally for this request's transaction: a run
  // rolled back writes the same ones again.
  std::optional<std::vector<RefusalCount>> refusalCounts;
};

struct MacRequest {
  std::string_view path;
  std::string_view body;
  const ProofHeaders& proof;
  ProofOutcome* outcome = nullptr;  // none: no sessions are opened
  std::string_view client;          // the sender's network address (group)
  // Only a request that a device key proves is served; any other is refused as "server busy"
  // having done and recorded nothing (see Service::handle).
  bool provenOnly = false;
};

// How far the time of a signed request may be from the service clock, either way. A signature
// seen within it is not accepted again.
inline constexpr std::int64_t kProofWindow = 5 * 60;

class DeviceEndpoints {
 public:
  explicit DeviceEndpoints(ServiceCore& core) : core_(core) {}

  // The Mac's endpoints: a device with a bound key is served only requests it signed.
  Reply pcMonitorInfo(const nlohmann::json& request, const MacRequest& mac);
  Reply toggleMonitor(const nlohmann::json& request, const MacRequest& mac);
  Reply extensionRequest(const nlohmann::json& request, const MacRequest& mac);
  // The Mac's protection as its Wardend measured it; only from a Mac with a bound key.
  Reply macProtection(const nlohmann::json& request, const MacRequest& mac);
  Reply deviceInfo(const nlohmann::json& request);
  // Binds the public key of the header field X-TG-Device-Key, when there is one.
  Reply updateDeviceInfo(const nlohmann::json& request, const ProofHeaders& headers);
  Reply deleteDevice(const nlohmann::json& request);

 private:
  Reply policyRequest(const nlohmann::json& request, const MacRequest& mac);
  Reply usageReport(const nlohmann::json& request, const MacRequest& mac);
  Reply timeZoneReport(const nlohmann::json& request, const MacRequest& mac);
  // For devices with a bound key: the refusal of a request that does not prove to come from one
  // of them (recorded for the parent and committed), or absent when it does. A request for
  // devices without a key goes on as before. With mac.provenOnly, a request that no key proves
  // (also one for devices without a key) is refused as busy and nothing is recorded.
  std::optional<Reply> refuseUnproven(LockedStore& store, Transaction& transaction,
                                      const std::vector<const Device*>& devices,
                                      const MacRequest& mac, Shape shape);

  // Forgets the kept signatures and the sessions whose time has passed, at most once a minute;
  // true when it did (the tally's due counts of every device are written then as well).
  bool forgetExpiredProofs(LockedStore& store, std::int64_t now);
  // Writes the counts of refused requests that are due: those of the devices, or with `all`,
  // of every device. Taken from the tally once per request (see ProofOutcome).
  void writeRefusals(LockedStore& store, const MacRequest& mac,
                     const std::vector<std::int64_t>& devices, bool all);

  ServiceCore& core_;
  MacSessions sessions_;
  // When the kept signatures and sessions are next swept (unscaled service clock).
  std::atomic<std::int64_t> nextSignatureSweep_{0};
};

}  // namespace tg::service
