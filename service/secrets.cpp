/*
 * Wraps libsodium for password hashes, access tokens, keyed numbers and the key that signs
 * releases. Binary values leave as lowercase hex through toHex() and come back through fromHex(),
 * which accepts nothing but complete hex. A release key is always derived from a seed, whether
 * that seed was read from the file or has just been made. initSecrets() has to succeed before the
 * rest is used.
 */
#include "service/secrets.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace tg::service {

bool initSecrets() {
  // sodium_init() gives 1 when it has already run, so calling this again still counts as success.
  return sodium_init() >= 0;
}

std::string hashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    // Hashing fails mostly for want of memory. The caller gets an empty text, which
    // verifyPassword() never accepts.
    return {};
  }
  // The text carries its own salt and cost settings, so verifying needs nothing else, and hashing
  // the same password twice gives different texts.
  return out;
}

bool verifyPassword(const std::string& storedHash, std::string_view password) {
  if (storedHash.empty()) return false;
  return crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
}

std::uint64_t keyedNumber(std::string_view key, std::string_view text) {
  unsigned char digest[8];
  // A key may have at most this many bytes, so the rest of a longer one has no influence on the
  // number.
  const std::string_view usable = key.substr(0, crypto_generichash_KEYBYTES_MAX);
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), reinterpret_cast<const unsigned char*>(usable.data()),
                     usable.size());
  std::uint64_t number = 0;
  // The first byte ends up highest, so the number does not depend on the machine's byte order.
  for (const unsigned char byte : digest) number = (number << 8) | byte;
  return number;
}

std::string toHex(std::string_view bytes) {
  // sodium_bin2hex() also writes a terminating zero, which needs the extra byte and is dropped
  // afterwards: 2 bytes take 5, and 4 digits remain.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  out.pop_back();
  return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With end passed, decoding stops at the first character that is not a hex digit and may still
  // report success, so the length and the end are both compared. An empty text gives an empty
  // result, not an absent one.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                     hex.size(), nullptr, &length, &end) != 0 ||
      length != out.size() || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return out;
}

std::string newAccessToken() {
  std::string bytes(32, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return toHex(bytes);
}

std::string tokenDigest(std::string_view token) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  // The digest is of the token's text, not of the bytes its hex stands for, so a change of letter
  // case gives another digest.
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return toHex(digest);
}

std::optional<ReleaseKey> ReleaseKey::fromSeedHex(std::string_view seedHex) {
  const auto seed = fromHex(seedHex);
  if (!seed || seed->size() != crypto_sign_SEEDBYTES) return std::nullopt;
  ReleaseKey key;
  key.secretKey_.assign(crypto_sign_SECRETKEYBYTES, '\0');
  key.publicKey_.assign(crypto_sign_PUBLICKEYBYTES, '\0');
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.publicKey_.data()),
                           reinterpret_cast<unsigned char*>(key.secretKey_.data()),
                           reinterpret_cast<const unsigned char*>(seed->data()));
  return key;
}

Result<ReleaseKey> ReleaseKey::loadOrCreate(const std::string& path) {
  std::ifstream in(path);
  if (in) {
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // fromHex() refuses any other character, so the line end written below has to be trimmed
    // before the seed is read.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    auto key = fromSeedHex(text);
    // An existing file with wrong content is an error and is never replaced, since a new seed
    // would mean a new public key.
    if (!key) return Failure{"the release key file does not hold 64 hex digits"};
    return std::move(*key);
  }
  std::string seed(crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(seed.data(), seed.size());
  // With this mask the file is created readable and writable by its owner alone (0666 becomes
  // 0600). The mask belongs to the whole process, so it is put back right after the open.
  const mode_t previous = umask(077);
  // The "x" makes the open fail if the file exists, so a file that could not be read, or that
  // another process has just made, is not overwritten.
  std::FILE* file = std::fopen(path.c_str(), "wx");
  umask(previous);
  if (file == nullptr) return Failure{"the release key file cannot be created"};
  const std::string hex = toHex(seed) + "\n";
  const bool written = std::fwrite(hex.data(), 1, hex.size(), file) == hex.size();
  // Buffered data may reach the disk only at the close, so its result counts as much as that of
  // the write.
  const bool closed = std::fclose(file) == 0;
  sodium_memzero(seed.data(), seed.size());
  if (!written || !closed) {
    // A partly written file left behind would make the next load fail on its content.
    std::remove(path.c_str());
    return Failure{"the release key file cannot be written"};
  }
  auto key = fromSeedHex(std::string_view(hex).substr(0, hex.size() - 1));
  if (!key) return Failure{"the release key file cannot be written"};
  return std::move(*key);
}

std::string ReleaseKey::publicKeyHex() const {
  return toHex(publicKey_);
}

// The signature depends only on the bytes and the key, so signing the same archive again gives the
// same 128 hex digits.
std::string ReleaseKey::signHex(std::string_view bytes) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       reinterpret_cast<const unsigned char*>(secretKey_.data()));
  return toHex(signature);
}

}  // namespace tg::service
