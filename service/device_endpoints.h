// The endpoints the Mac calls: the policy request and usage report, the switch and time-zone
// reports, extension requests, and the device registration the setup application makes for it.
#pragma once

#include <nlohmann/json.hpp>

#include "service/service_core.h"

namespace tg::service {

class DeviceEndpoints {
 public:
  explicit DeviceEndpoints(ServiceCore& core) : core_(core) {}

  Reply pcMonitorInfo(const nlohmann::json& request);
  Reply toggleMonitor(const nlohmann::json& request);
  Reply extensionRequest(const nlohmann::json& request);
  Reply deviceInfo(const nlohmann::json& request);
  Reply updateDeviceInfo(const nlohmann::json& request);
  Reply deleteDevice(const nlohmann::json& request);

 private:
  Reply policyRequest(const nlohmann::json& request);
  Reply usageReport(const nlohmann::json& request);
  Reply timeZoneReport(const nlohmann::json& request);

  ServiceCore& core_;
};

}  // namespace tg::service
