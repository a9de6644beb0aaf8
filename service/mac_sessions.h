// The sessions this instance holds with Macs (see common/request_signature.h): one per device,
// in memory only. A restarted instance, or another one sharing the database, holds none of them;
// a Mac then proves its request by its signature again and is offered a new session.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/request_signature.h"

namespace tg::service {

class MacSessions {
 public:
  enum class Check {
    Unknown,   // no session of that name with the device: none, another one, expired, or made
               // with a key the device no longer has
    Proven,    // the request is the device's, and its number had not been seen
    Forged,    // the proof does not hold for this request
    Stale,     // its time is outside the window
    Replayed,  // its number is not above the last one accepted
  };

  // Opens a new session with the device in place of its old one: the offer text for the answer,
  // or empty when the public key is not well formed.
  std::string open(std::int64_t deviceId, const std::string& publicKey, std::int64_t now);

  // How the session fields ("<name> <number>", the proof) of a request with the path, time text
  // and body hold for the device with this public key. `now` is the unscaled service clock;
  // `window` how far the request's time may be from it.
  Check check(std::int64_t deviceId, const std::string& publicKey, std::string_view session,
              std::string_view proof, std::string_view path, std::string_view time,
              std::string_view body, std::int64_t now, std::int64_t window);

  // Forgets the sessions that have run their time.
  void forgetExpired(std::int64_t now);

 private:
  struct Held {
    ProofSession session;
    std::string publicKey;
    std::int64_t opened = 0;
    std::uint64_t lastNumber = 0;
  };

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Held> byDevice_;
};

// The time of a proven request: decimal digits, nothing else.
[[nodiscard]] std::optional<std::int64_t> proofTime(std::string_view text);

}  // namespace tg::service
