// The records in which the service's answers arrive. Every member is optional: a key that is
// absent or null leaves it absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/week_rules.h"

namespace tg {

// The device policy ("data" of "PCMonitorInfo").
struct DataClass {
  std::optional<std::int64_t> id;                      // "id"
  std::optional<std::int64_t> userID;                  // "user_id"
  std::optional<std::int64_t> childID;                 // "child_id"
  std::optional<bool> monitorActive;                   // "monitor_active"
  std::optional<bool> deviceActive;                    // "device_active"
  std::optional<bool> parameterModified;               // "parameter_modified"
  std::optional<bool> mainswitchGaming;                // "mainswitch_gaming"
  std::optional<bool> mainswitchYoutube;               // "mainswitch_youtube"
  std::optional<bool> mainswitchSocialmedia;           // "mainswitch_socialmedia"
  std::optional<std::int64_t> screenOffStart;          // "screen_off_start"
  std::optional<std::int64_t> screenOffStop;           // "screen_off_stop"
  std::optional<std::string> extensionRequest;         // "extension_request"
  std::optional<std::int64_t> mainswitchTimer;         // "mainswitch_timer"
  std::optional<double> latestVersion;                 // "latest_version"
  std::optional<bool> isSchoolDevice;                  // "is_school_device"
  std::optional<std::int64_t> mainSwitchAutoOnTime;    // "mainSwitchAutoOnTime"
  std::optional<std::int64_t> school_hour_start;       // "school_hour_start"
  std::optional<std::int64_t> school_hour_stop;        // "school_hour_stop"
  std::optional<std::int64_t> mainSwitchAutoOffTime;   // "mainSwitchAutoOffTime"
  std::optional<std::int64_t> mainSwitchOnOff;         // "mainSwitchOnOff"
  std::optional<std::int64_t> mandatoryBreakDuration;  // "mandatoryBreakDuration"
  std::optional<bool> extensionAutoAllowed;            // "extensionAutoAllowed"
  std::optional<std::string> timezone;                 // "timezone"
  std::optional<std::int64_t> serverTime;              // "serverTime"
  // The day's allowance and the use before a mandatory break, in minutes, so that the Mac can
  // count with the service's rules while the service cannot be reached.
  std::optional<std::int64_t> dailyAllowance;  // "daily_allowance"
  std::optional<std::int64_t> breakAfter;      // "break_after"
  // The family's week, each weekday's values resolved, so that the Mac takes the day's values
  // from it while it cannot reach the service. A week that does not read as one is left out.
  std::optional<Week> week;  // "week"
};

// The device's policy answer ("PCMonitorInfo").
struct PCMonitorInfo {
  std::optional<std::string> status;        // "status"
  std::optional<std::int64_t> errorCode;    // "errorCode"
  std::optional<std::string> errorMessage;  // "errorMessage"
  std::optional<DataClass> data;            // "data"
};

// The verdict on the usage time ("data" of "validateScreenTime").
struct VSTDataClass {
  std::optional<bool> allowed;                // "allowed"
  std::optional<bool> cumulativeAllowed;      // "cumulativeAllowed"
  std::optional<bool> mandatoryBreakAllowed;  // "mandatoryBreakAllowed"
  std::optional<std::int64_t> lastUsed;       // "lastUsed"
  // The day's use and the use since the last break, in seconds, as the service counted them.
  std::optional<std::int64_t> usedSeconds;     // "usedSeconds"
  std::optional<std::int64_t> stretchSeconds;  // "stretchSeconds"
};

struct ValidateScreenTime {
  std::optional<std::string> status;        // "status"
  std::optional<std::int64_t> errorCode;    // "errorCode"
  std::optional<std::string> errorMessage;  // "errorMessage"
  std::optional<VSTDataClass> data;         // "data"
};

// Payload of answers that carry no policy.
struct JSONResponseData {
  std::optional<std::string> extensionRequest;  // "extension_request"
};

// The envelope of every answer Wardend and Wardkeep decode.
struct JSONResponse {
  std::optional<PCMonitorInfo> pcMonitorInfo;            // "PCMonitorInfo"
  std::optional<ValidateScreenTime> validateScreenTime;  // "validateScreenTime"
  std::optional<std::string> status;                     // "status"
  std::optional<JSONResponseData> data;                  // "data"
};

}  // namespace tg
