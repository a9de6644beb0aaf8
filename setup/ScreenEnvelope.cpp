#include "setup/ScreenEnvelope.h"

#include <regex>

#include "common/json_fields.h"

namespace tg::setup {

namespace {

std::string shown(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "nil";
}

std::string shown(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "nil";
}

}  // namespace

AccountPayload AccountPayload::decode(const nlohmann::json& o) {
  namespace json = tg::json;
  AccountPayload p;
  p.userID = json::wholeNumber(o, "userId");
  p.user_id = json::wholeNumber(o, "user_id");
  p.deviceRole = json::text(o, "device_role");
  p.monitorActive = json::wholeNumber(o, "monitor_active");
  p.userFirstname = json::text(o, "userFirstname");
  p.accessToken = json::text(o, "accessToken");
  p.deviceName = json::text(o, "deviceName");
  p.status = json::text(o, "status");
  return p;
}

std::vector<DumpedMember> AccountPayload::dump() const {
  return {{"userID", shown(userID)},
          {"user_id", shown(user_id)},
          {"deviceRole", shown(deviceRole)},
          {"monitorActive", shown(monitorActive)},
          {"userFirstname", shown(userFirstname)},
          {"accessToken", accessToken ? std::string("\"") + kSecretMask + "\"" : "nil"},
          {"deviceName", shown(deviceName)},
          {"status", shown(status)}};
}

std::optional<ScreenEnvelope<AccountPayload>> decodeScreenEnvelope(const std::string& text) {
  std::optional<nlohmann::json> parsed = tg::json::parseBounded(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  try {
    const nlohmann::json& o = *parsed;
    ScreenEnvelope<AccountPayload> e;
    e.status = tg::json::text(o, "status");
    e.errorCode = tg::json::wholeNumber(o, "errorCode");
    e.errorMessage = tg::json::text(o, "errorMessage");
    if (const nlohmann::json* data = tg::json::object(o, "data")) {
      e.data = AccountPayload::decode(*data);
    }
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> dumpEnvelope(
    const std::optional<ScreenEnvelope<AccountPayload>>& envelope) {
  if (!envelope) return {"nil"};
  std::vector<std::string> lines{"ScreenEnvelope", "  status: " + shown(envelope->status)};
  if (envelope->data) {
    lines.push_back("  data: AccountPayload");
    for (const auto& [name, value] : envelope->data->dump()) {
      lines.push_back("    " + name + ": " + value);
    }
  } else {
    lines.push_back("  data: nil");
  }
  lines.push_back("  errorCode: " + shown(envelope->errorCode));
  lines.push_back("  errorMessage: " + shown(envelope->errorMessage));
  return lines;
}

std::string maskedParameters(const nlohmann::json& parameters) {
  nlohmann::json shownParameters = parameters;
  if (shownParameters.is_object()) {
    for (const char* key : {"password", "accessToken"}) {
      if (shownParameters.contains(key)) shownParameters[key] = kSecretMask;
    }
  }
  return maskSecrets(shownParameters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     {});
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  static const std::regex member(R"re(("(?:password|accessToken)"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  text = std::regex_replace(text, member, std::string("$1\"") + kSecretMask + "\"");
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::char_traits<char>::length(kSecretMask))) {
      text.replace(at, secret.size(), kSecretMask);
    }
  }
  return text;
}

}  // namespace tg::setup
