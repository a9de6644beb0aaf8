// The envelope every answer of the service comes in, with a payload record of the screen's own,
// and the printing of requests and answers with their secrets masked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tg::setup {

// One member of a record as a printed dump shows it.
using DumpedMember = std::pair<std::string, std::string>;

template <typename Payload>
struct ScreenEnvelope {
  std::optional<std::string> status;
  std::optional<Payload> data;
  std::optional<std::int64_t> errorCode;
  std::optional<std::string> errorMessage;
};

// What the service's answers carry for the setup screens; each screen reads the members its flow
// names. Members are matched by exact key and strictly typed.
struct AccountPayload {
  std::optional<std::int64_t> userID;         // "userId"
  std::optional<std::int64_t> user_id;        // "user_id"
  std::optional<std::string> deviceRole;      // "device_role"
  std::optional<std::int64_t> monitorActive;  // "monitor_active"
  std::optional<std::string> userFirstname;   // "userFirstname"
  std::optional<std::string> accessToken;     // "accessToken"
  std::optional<std::string> deviceName;      // "deviceName"
  std::optional<std::string> status;          // "status": the social login's verdict on this Mac

  // Throws tg::json::DecodeFailure for a member of the wrong type.
  static AccountPayload decode(const nlohmann::json& object);
  // The members for a printed dump, the access token masked.
  std::vector<DumpedMember> dump() const;
};

// Printed in place of a password or an access token.
inline constexpr const char* kSecretMask = "********";

// Decodes the answer text; absent when it is not a JSON object of the envelope's shape.
[[nodiscard]] std::optional<ScreenEnvelope<AccountPayload>> decodeScreenEnvelope(
    const std::string& text);

// The lines of a structured dump of the record, nested members indented.
[[nodiscard]] std::vector<std::string> dumpEnvelope(
    const std::optional<ScreenEnvelope<AccountPayload>>& envelope);

// The request dictionary as one line, the values of "password" and "accessToken" masked.
[[nodiscard]] std::string maskedParameters(const nlohmann::json& parameters);

// The text with the value of every "password" and "accessToken" member masked, and every
// occurrence of the given secrets replaced by the mask (also in text that is not JSON).
[[nodiscard]] std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tg::setup
