/*
 * Keeps at most one session per device in a map under a mutex and judges each request against it.
 * open() replaces the device's entry and sets its last number back to 0; check() finds the entry,
 * verifies the proof, then the time, then the number, and only a request that passes them all
 * moves the last number on. Both check() and the sweep in forgetExpired() apply the same lifetime,
 * so an old session is refused even between sweeps.
 */
#include "service/mac_sessions.h"

#include <charconv>
#include <utility>

namespace tg::service {

namespace {

// The session field "<name> <number>": its name (the whole field when it has no space) and its
// number, absent when that is not a number.
std::pair<std::string_view, std::optional<std::uint64_t>> sessionField(std::string_view field) {
  const auto space = field.find(' ');
  if (space == std::string_view::npos) return {field, std::nullopt};
  const std::string_view digits = field.substr(space + 1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars stops at the first character that is no digit, so it must have reached the end: "s
  // 12x" gives the name "s" without a number.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return {field.substr(0, space), std::nullopt};
  }
  return {field.substr(0, space), number};
}

}  // namespace

std::optional<std::int64_t> proofTime(std::string_view text) {
  // Eighteen digits always fit into 64 bits, whose limit has nineteen.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string MacSessions::open(std::int64_t deviceId, const std::string& publicKey,
                              std::int64_t now) {
  std::optional<SessionOpening> opening = openSession(publicKey);
  if (!opening) return "";
  std::lock_guard<std::mutex> lock(mutex_);
  byDevice_[deviceId] = Held{std::move(opening->session), publicKey, now, 0};
  return opening->offer;
}

MacSessions::Check MacSessions::check(std::int64_t deviceId, const std::string& publicKey,
                                      std::string_view session, std::string_view proof,
                                      std::string_view path, std::string_view time,
                                      std::string_view body, std::int64_t now,
                                      std::int64_t window) {
  const auto [name, number] = sessionField(session);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto held = byDevice_.find(deviceId);
  if (held == byDevice_.end() || name != held->second.session.name) return Check::Unknown;
  // A changed key ends the session just as its age does.
  if (now - held->second.opened >= kSessionLifetime || held->second.publicKey != publicKey) {
    byDevice_.erase(held);
    return Check::Unknown;
  }
  // As with signatures: the proof first, so that nobody's guess is called merely stale.
  const std::optional<std::int64_t> when = proofTime(time);
  if (!when || !number ||
      !verifySessionProof(held->second.session, proof, *number, "POST", path, *when, body)) {
    return Check::Forged;
  }
  if (*when < now - window || *when > now + window) return Check::Stale;
  // Numbers may skip but must rise: after 5, 9 is proven and 7 is then replayed. The first must be
  // at least 1.
  if (*number <= held->second.lastNumber) return Check::Replayed;
  held->second.lastNumber = *number;
  return Check::Proven;
}

void MacSessions::forgetExpired(std::int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(byDevice_,
                [now](const auto& entry) { return now - entry.second.opened >= kSessionLifetime; });
}

}  // namespace tg::service
