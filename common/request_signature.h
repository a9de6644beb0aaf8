// The device key of an installation and the signatures that prove a request comes from this Mac.
//
// The installer makes an Ed25519 key pair. The private key (its 32-byte seed) lies in a file that
// only root can read; the public key lies beside it for everyone, and the setup application hands
// it to the service when the parent registers the Mac. Wardend and Wardkeep then sign every
// request to the Mac's endpoints over its method, path, time and body; the signature and the time
// travel in header fields, so the request bodies stay as they are.
//
// Key files: 64 hex digits (the seed, or the public key) and a line feed, the same form as the
// release key. A signature is 128 lowercase hex digits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tg {

// Header fields of a signed request, and of the registration that binds the public key.
inline constexpr std::string_view kRequestTimeHeader = "X-TG-Time";
inline constexpr std::string_view kRequestSignatureHeader = "X-TG-Signature";
inline constexpr std::string_view kDeviceKeyHeader = "X-TG-Device-Key";

// Prepares libsodium; false when it cannot be used. Safe to call more than once, from any thread.
[[nodiscard]] bool initSigning();

// The text that is signed: a fixed label, the method, the path, the time in whole seconds since
// 1970 UTC, each on its own line, then the body unchanged. Method and path never hold a line
// break (a request line cannot), so no two requests share a text.
[[nodiscard]] std::string signedRequestText(std::string_view method, std::string_view path,
                                            std::int64_t time, std::string_view body);

// The private half of the device key. It is kept in memory that is wiped when the object goes,
// and nothing of it is ever printed: the object has no way to show its secret.
class DeviceSigner {
 public:
  DeviceSigner(const DeviceSigner&) = delete;
  DeviceSigner& operator=(const DeviceSigner&) = delete;
  DeviceSigner(DeviceSigner&& other) noexcept;
  DeviceSigner& operator=(DeviceSigner&&) = delete;
  ~DeviceSigner();

  // A new random key pair.
  [[nodiscard]] static std::optional<DeviceSigner> generate();
  // The key of a seed given as 64 hex digits (white space around them is ignored).
  [[nodiscard]] static std::optional<DeviceSigner> fromSeedHex(std::string_view seedHex);
  // The key in a private key file: "Cannot read ..." or "... is not a device key" otherwise.
  [[nodiscard]] static Result<DeviceSigner> fromFile(const std::filesystem::path& file);

  // 64 lowercase hex digits.
  [[nodiscard]] std::string publicKeyHex() const;
  // The seed as 64 hex digits and a line feed: the private key file's contents, for writing it.
  [[nodiscard]] std::string seedFileText() const;
  // The signature of signedRequestText(...) as 128 lowercase hex digits.
  [[nodiscard]] std::string sign(std::string_view method, std::string_view path, std::int64_t time,
                                 std::string_view body) const;

 private:
  DeviceSigner();
  unsigned char* secret_ = nullptr;  // libsodium's 64-byte secret key (seed, then public key)
};

// True when the public key (64 hex digits) is a well-formed key text.
[[nodiscard]] bool isPublicKeyHex(std::string_view publicKeyHex);

// The public key in a public key file (64 hex digits, white space around them ignored).
[[nodiscard]] Result<std::string> readPublicKeyFile(const std::filesystem::path& file);

// True when the signature (128 hex digits) was made by the public key's private half over exactly
// this request. Checked by libsodium in constant time; any malformed part is false.
[[nodiscard]] bool verifyRequestSignature(std::string_view publicKeyHex,
                                          std::string_view signatureHex, std::string_view method,
                                          std::string_view path, std::int64_t time,
                                          std::string_view body);

// The path part of an http or https URL ("/a/b.php" of "https://host:8443/a/b.php?x"), which is
// what the service sees as the request's path; "/" when the URL names none.
[[nodiscard]] std::string urlPath(std::string_view url);

}  // namespace tg
