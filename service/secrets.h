// Passwords, access tokens and release signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg::service {

// Prepares libsodium; false when it cannot be used.
[[nodiscard]] bool initSecrets();

// A slow salted argon2id hash of the password in libsodium's self-describing text form; empty
// when hashing failed (out of memory).
[[nodiscard]] std::string hashPassword(std::string_view password);
[[nodiscard]] bool verifyPassword(const std::string& storedHash, std::string_view password);

// A fresh random access token: 64 hex digits.
[[nodiscard]] std::string newAccessToken();
// The form in which tokens are stored and looked up: SHA-256, hex.
[[nodiscard]] std::string tokenDigest(std::string_view token);

// A number that only the holder of the key can tell from the text: keyed BLAKE2b.
[[nodiscard]] std::uint64_t keyedNumber(std::string_view key, std::string_view text);

[[nodiscard]] std::string toHex(std::string_view bytes);
[[nodiscard]] std::optional<std::string> fromHex(std::string_view hex);

// An Ed25519 key pair for release signatures, kept as the 32-byte seed.
class ReleaseKey {
 public:
  // Reads the seed (64 hex digits) from the file; when the file does not exist, creates it with
  // a fresh seed, readable by the owner only. Or why the file is unusable.
  [[nodiscard]] static Result<ReleaseKey> loadOrCreate(const std::string& path);
  static std::optional<ReleaseKey> fromSeedHex(std::string_view seedHex);

  std::string publicKeyHex() const;
  // The detached signature of the bytes, 128 hex digits.
  std::string signHex(std::string_view bytes) const;

 private:
  std::string secretKey_;  // libsodium's 64-byte secret key (seed and public key)
  std::string publicKey_;
};

}  // namespace tg::service
