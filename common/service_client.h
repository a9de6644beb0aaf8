// Talking to the Tallyguard web service: the JSON exchange, the answer envelope and the device
// identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/platform/http.h"
#include "common/request_signature.h"
#include "common/service_records.h"

namespace tg {

class Console;
class Commands;
class Clock;

// Signs the Mac's requests with the device key in the private key file, the time taken from the
// clock. The key is read at the first request and kept; while it cannot be read (an installation
// made before device keys, or one that self-repair has not put back yet) requests go unsigned and
// the file is tried again at the next one. A key file that is there but unusable is reported
// once; the key itself is never printed.
//
// A signer that keeps sessions asks the service for one with a signed request and then proves
// its requests within it (see request_signature.h); it is meant for the one program that reports
// all day. The session lives in memory only.
class RequestSigner {
 public:
  enum class Sessions { None, Keep };

  RequestSigner(Console& console, Clock& clock, std::filesystem::path keyFile,
                Sessions sessions = Sessions::None)
      : console_(console), clock_(clock), keyFile_(std::move(keyFile)), sessions_(sessions) {}

  // The proof header fields of a POST of the body to the URL: the session's while one is held,
  // the time and signature otherwise; none without a key.
  HttpHeaders headersFor(std::string_view url, std::string_view body);
  // Reads the proof fields of the answer: joins a session the service offers. True when the
  // service no longer holds the session the request was proven in: it did nothing with it, the
  // session is dropped, and the request may go again signed.
  bool takeAnswer(const HttpAnswer& answer);

 private:
  Console& console_;
  Clock& clock_;
  std::filesystem::path keyFile_;
  Sessions sessions_;
  std::optional<DeviceSigner> signer_;
  bool reported_ = false;
  std::optional<ProofSession> session_;
  std::uint64_t sessionNumber_ = 0;  // the number of the session's last request
  double sessionOpened_ = 0;         // unscaled clock
};

// One sender of requests. It keeps the text of the last answer that arrived; a request that
// fails in transport returns that earlier answer again (the empty text if none has arrived).
class JSONSender {
 public:
  JSONSender(Console& console, Http& http) : console_(console), http_(http) {}
  // From now on every request carries the signer's header fields (nullptr: none).
  void signWith(RequestSigner* signer) { signer_ = signer; }

  // POSTs the parameters as one compact JSON object with "Content-Type: application/json",
  // prints the URL, waits for the answer and returns lastResponseText.
  // extraHeaders go along as they are (the device registration's public key).
  std::string postJSON(const std::string& url, const nlohmann::json& parameters,
                       const HttpHeaders& extraHeaders = {});

  const std::string& lastResponseText() const { return lastResponseText_; }
  // Whether the last request brought no answer of its own (it returned the earlier one).
  bool lastExchangeFailed() const { return lastExchangeFailed_; }

 private:
  Console& console_;
  Http& http_;
  RequestSigner* signer_ = nullptr;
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
