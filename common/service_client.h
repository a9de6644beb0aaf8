// Talking to the Tallyguard web service: the JSON exchange, the answer envelope and the device
// identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/service_records.h"

namespace tg {

class Console;
class Commands;
class Http;

// One sender of requests. It keeps the text of the last answer that arrived; a request that
// fails in transport returns that earlier answer again (the empty text if none has arrived).
class JSONSender {
 public:
  JSONSender(Console& console, Http& http) : console_(console), http_(http) {}

  // POSTs the parameters as one compact JSON object with "Content-Type: application/json",
  // prints the URL, waits for the answer and returns lastResponseText.
  std::string postJSON(const std::string& url, const nlohmann::json& parameters);

  const std::string& lastResponseText() const { return lastResponseText_; }
  // Whether the last request brought no answer of its own (it returned the earlier one).
  bool lastExchangeFailed() const { return lastExchangeFailed_; }

 private:
  Console& console_;
  Http& http_;
  std::string lastResponseText_;
  bool lastExchangeFailed_ = false;
};

// Removes every "]" and "[" (the service may wrap objects in one-element arrays), prints the
// result and decodes it. Absent when the text is not a JSON object of the envelope's shape.
[[nodiscard]] std::optional<JSONResponse> decodeEnvelope(Console& console,
                                                         std::string_view answerText);

// The command line that prints the hardware platform UUID.
inline constexpr std::string_view kDeviceUUIDCommand =
    "ioreg -d2 -c IOPlatformExpertDevice | awk -F\\\" '/IOPlatformUUID/{print $(NF-1)}'";

// The Mac's hardware UUID with every white-space character removed (empty when unreadable);
// printed.
std::string deviceUUID(Console& console, Commands& commands);

}  // namespace tg
