#include "common/request_signature.h"

#include <sodium.h>

#include <cctype>
#include <cstring>

#include "common/file_io.h"

namespace tg {

namespace {

constexpr std::size_t kSeedBytes = crypto_sign_SEEDBYTES;
constexpr std::size_t kPublicBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSecretBytes = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Decodes exactly `size` bytes from 2 × size hex digits; false for anything else.
bool fromHex(std::string_view hex, unsigned char* out, std::size_t size) {
  if (hex.size() != 2 * size) return false;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  std::size_t written = 0;
  return sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, nullptr) == 0 &&
         written == size;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  std::string out(2 * size + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

}  // namespace

bool initSigning() {
  return sodium_init() >= 0;
}

std::string signedRequestText(std::string_view method, std::string_view path, std::int64_t time,
                              std::string_view body) {
  std::string text = "tallyguard-request-1\n";
  text.append(method).append("\n").append(path).append("\n");
  text.append(std::to_string(time)).append("\n").append(body);
  return text;
}

DeviceSigner::DeviceSigner() {
  secret_ = static_cast<unsigned char*>(sodium_malloc(kSecretBytes));
}

DeviceSigner::DeviceSigner(DeviceSigner&& other) noexcept : secret_(other.secret_) {
  other.secret_ = nullptr;
}

DeviceSigner::~DeviceSigner() {
  // sodium_free wipes the memory before it gives it back.
  if (secret_ != nullptr) sodium_free(secret_);
}

std::optional<DeviceSigner> DeviceSigner::generate() {
  if (!initSigning()) return std::nullopt;
  DeviceSigner signer;
  if (signer.secret_ == nullptr) return std::nullopt;
  unsigned char publicKey[kPublicBytes];
  if (crypto_sign_keypair(publicKey, signer.secret_) != 0) return std::nullopt;
  return signer;
}

std::optional<DeviceSigner> DeviceSigner::fromSeedHex(std::string_view seedHex) {
  if (!initSigning()) return std::nullopt;
  unsigned char seed[kSeedBytes];
  const bool decoded = fromHex(trimmed(seedHex), seed, kSeedBytes);
  std::optional<DeviceSigner> result;
  if (decoded) {
    DeviceSigner signer;
    unsigned char publicKey[kPublicBytes];
    if (signer.secret_ != nullptr &&
        crypto_sign_seed_keypair(publicKey, signer.secret_, seed) == 0) {
      result.emplace(std::move(signer));
    }
  }
  sodium_memzero(seed, sizeof seed);
  return result;
}

Result<DeviceSigner> DeviceSigner::fromFile(const std::filesystem::path& file) {
  Result<std::string> text = readWhole(file);
  if (!text) return Failure{text.error()};
  std::optional<DeviceSigner> signer = fromSeedHex(*text);
  sodium_memzero(text->data(), text->size());
  if (!signer) return Failure{file.string() + " is not a device key"};
  return std::move(*signer);
}

std::string DeviceSigner::publicKeyHex() const {
  unsigned char publicKey[kPublicBytes];
  crypto_sign_ed25519_sk_to_pk(publicKey, secret_);
  return toHex(publicKey, kPublicBytes);
}

std::string DeviceSigner::seedFileText() const {
  unsigned char seed[kSeedBytes];
  crypto_sign_ed25519_sk_to_seed(seed, secret_);
  std::string text = toHex(seed, kSeedBytes) + "\n";
  sodium_memzero(seed, sizeof seed);
  return text;
}

std::string DeviceSigner::sign(std::string_view method, std::string_view path, std::int64_t time,
                               std::string_view body) const {
  const std::string text = signedRequestText(method, path, time, body);
  unsigned char signature[kSignatureBytes];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), secret_);
  return toHex(signature, kSignatureBytes);
}

bool isPublicKeyHex(std::string_view publicKeyHex) {
  unsigned char publicKey[kPublicBytes];
  return fromHex(publicKeyHex, publicKey, kPublicBytes);
}

Result<std::string> readPublicKeyFile(const std::filesystem::path& file) {
  Result<std::string> text = readWhole(file);
  if (!text) return Failure{text.error()};
  const std::string_view key = trimmed(*text);
  if (!isPublicKeyHex(key)) return Failure{file.string() + " is not a device public key"};
  return std::string(key);
}

bool verifyRequestSignature(std::string_view publicKeyHex, std::string_view signatureHex,
                            std::string_view method, std::string_view path, std::int64_t time,
                            std::string_view body) {
  if (!initSigning()) return false;
  unsigned char publicKey[kPublicBytes];
  unsigned char signature[kSignatureBytes];
  if (!fromHex(publicKeyHex, publicKey, kPublicBytes) ||
      !fromHex(signatureHex, signature, kSignatureBytes)) {
    return false;
  }
  const std::string text = signedRequestText(method, path, time, body);
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), publicKey) == 0;
}

std::string urlPath(std::string_view url) {
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest.remove_prefix(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace tg
