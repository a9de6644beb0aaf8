// Paths of the Tallyguard web service, appended to the service base URL.
#pragma once

#include <string_view>

namespace tg::endpoints {

// Device policy request and usage report (same path, different parameters).
inline constexpr std::string_view kPCMonitorInfo = "/wp-content/plugins/tgdb/PCMonitorInfo.php";
// Time-zone report at start-up; monitor on and off.
inline constexpr std::string_view kToggleMonitor = "/wp-content/plugins/tgdb/toggleMonitor.php";
// The child's requests for more time.
inline constexpr std::string_view kExtensionRequest =
    "/wp-content/plugins/tgdb/extensionRequest.php";
// The Mac's protection (browser policies, the child's account, accessibility), when it changes.
inline constexpr std::string_view kMacProtection = "/wp-content/plugins/tgdb/macProtection.php";
// Setup application: is this Mac registered.
inline constexpr std::string_view kDeviceInfo = "/wp-content/plugins/tgdb/deviceInfo.php";
// Setup application: e-mail login.
inline constexpr std::string_view kGetInfo = "/wp-json/tgdb/getInfo";
// Setup application: account registration.
inline constexpr std::string_view kRegister = "/wp-json/custom-register/register";
// Setup application: social login, first step.
inline constexpr std::string_view kPcSocialLoginAuth = "/wp-json/tgdb/pcSocialLoginAuth";
// Setup application: social login, approval by the parent.
inline constexpr std::string_view kSocialReg = "/wp-json/tgdb/socialReg";
// Setup application: remove the device from the account.
inline constexpr std::string_view kDeleteDevice = "/wp-content/plugins/tgdb/deleteDevice.php";
// Setup application: register or update the device.
inline constexpr std::string_view kUpdateDeviceInfo =
    "/wp-content/plugins/tgdb/updateDeviceInfo.php";
// Self-update: the release archive (downloaded, not posted to).
inline constexpr std::string_view kUpdateArchive = "/wp-content/uploads/TGMacUpdate-1.1.zip";
// Folder of published release files on the service.
inline constexpr std::string_view kUploads = "/wp-content/uploads/";

}  // namespace tg::endpoints

namespace tg::endpoints {

// Ed25519 signature of the release archive, published beside it as 128 hex digits.
inline constexpr std::string_view kUpdateSignature = "/wp-content/uploads/TGMacUpdate-1.1.zip.sig";

}  // namespace tg::endpoints
