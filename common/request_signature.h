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

#include <array>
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

// A session spares the service a signature check per request. A signed request that asks for one
// ("X-TG-Session: new") is answered with an offer: a session name and the service's one-time
// public key for it ("X-TG-Session-Offer: <name> <64 hex digits>"). Both sides agree the session
// key from that key and the device key (X25519 key exchange), so the key itself never travels;
// the Mac's later requests carry "X-TG-Session: <name> <number>" and a keyed hash of the request
// under the session key ("X-TG-Session-Proof"), the number rising with every request so that none
// can be sent again. Checking that hash costs the service a hash, not a signature check. A
// service that no longer holds the session (restarted, another instance, expired, a new key)
// answers "X-TG-Session: unknown" having done nothing, and the Mac sends the request again signed.
inline constexpr std::string_view kSessionHeader = "X-TG-Session";
inline constexpr std::string_view kSessionProofHeader = "X-TG-Session-Proof";
inline constexpr std::string_view kSessionOfferHeader = "X-TG-Session-Offer";
inline constexpr std::string_view kSessionRequest = "new";
inline constexpr std::string_view kSessionUnknown = "unknown";
// Seconds (unscaled) a service holds a session after opening it; a Mac leaves its session five
// minutes earlier and asks for a new one.
inline constexpr std::int64_t kSessionLifetime = 3600;

// Prepares libsodium; false when it cannot be used. Safe to call more than once, from any thread.
[[nodiscard]] bool initSigning();

// The text that is signed: a fixed label, the method, the path, the time in whole seconds since
// 1970 UTC, each on its own line, then the body unchanged. Method and path never hold a line
// break (a request line cannot), so no two requests share a text.
[[nodiscard]] std::string signedRequestText(std::string_view method, std::string_view path,
                                            std::int64_t time, std::string_view body);

struct ProofSession;

// The private half of the device key. It is kept in memory that is wiped when the object goes,
// and nothing of it is ever printed: the object has no way to show its secret.
class DeviceSigner {
 public:
  DeviceSigner(const DeviceSigner&) = delete;
  DeviceSigner& operator=(const DeviceSigner&) = delete;
  DeviceSigner(DeviceSigner&& other) noexcept;
  DeviceSigner& operator=(DeviceSigner&&) = delete;
  ~DeviceSigner();

  // The key of a seed given as 64 hex digits (white space around them is ignored).
  [[nodiscard]] static std::optional<DeviceSigner> fromSeedHex(std::string_view seedHex);
  // The key in a private key file, read through guarded memory that is wiped: "Cannot read ..."
  // or "... is not a device key" otherwise (a file of more than kKeyFileLimit bytes is none).
  [[nodiscard]] static Result<DeviceSigner> fromFile(const std::filesystem::path& file);

  // 64 lowercase hex digits.
  [[nodiscard]] std::string publicKeyHex() const;
  // The signature of signedRequestText(...) as 128 lowercase hex digits.
  [[nodiscard]] std::string sign(std::string_view method, std::string_view path, std::int64_t time,
                                 std::string_view body) const;
  // The session a service's offer describes, with the key agreed from this device key; absent
  // for an offer that is not well formed.
  [[nodiscard]] std::optional<ProofSession> joinSession(std::string_view offer) const;

 private:
  DeviceSigner();
  unsigned char* secret_ = nullptr;  // libsodium's 64-byte secret key (seed, then public key)
};

// The most bytes a private key file may hold (its key is 65).
inline constexpr std::size_t kKeyFileLimit = 4096;

// A digest (BLAKE2b, 32 bytes) of a private key file's bytes: two key files are the same key
// when their digests are, and neither key is ever held in ordinary memory for the comparison.
struct KeyFileDigest {
  std::array<unsigned char, 32> bytes{};
};
// The file is read through guarded memory, which is wiped; "Cannot read ..." otherwise.
[[nodiscard]] Result<KeyFileDigest> digestOfKeyFile(const std::filesystem::path& file);
// Compared in constant time.
[[nodiscard]] bool operator==(const KeyFileDigest& a, const KeyFileDigest& b);

// The key of a session: wiped when it goes.
class SessionKey {
 public:
  SessionKey() = default;
  SessionKey(const SessionKey& other) = default;
  SessionKey& operator=(const SessionKey& other) = default;
  ~SessionKey();

  [[nodiscard]] unsigned char* data() { return bytes_.data(); }
  [[nodiscard]] const unsigned char* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return 32; }

 private:
  std::array<unsigned char, 32> bytes_{};
};

// A proof session as either side holds it: its name (32 hex digits, chosen by the service) and key.
struct ProofSession {
  std::string name;
  SessionKey key;
};

// The service's side of a new session with the device of the public key: the session and the
// offer text for the answer's "X-TG-Session-Offer". Absent when the key is not well formed.
struct SessionOpening {
  ProofSession session;
  std::string offer;
};
[[nodiscard]] std::optional<SessionOpening> openSession(std::string_view publicKeyHex);

// The proof of a request within a session: 64 lowercase hex digits, a keyed hash (BLAKE2b) of
// the session's name, the request's number and signedRequestText(...).
[[nodiscard]] std::string sessionProof(const ProofSession& session, std::uint64_t number,
                                       std::string_view method, std::string_view path,
                                       std::int64_t time, std::string_view body);
// True when the proof is the session's over exactly this request; compared in constant time.
[[nodiscard]] bool verifySessionProof(const ProofSession& session, std::string_view proofHex,
                                      std::uint64_t number, std::string_view method,
                                      std::string_view path, std::int64_t time,
                                      std::string_view body);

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
