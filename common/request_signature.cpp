/*
 * Turns a device key into proof that a request comes from its holder, and checks such proof on the
 * service's side. DeviceSigner holds the secret, while signedRequestText fixes the bytes that both
 * the signature and the session hash cover, so prover and verifier must build them from equal
 * parts. openSession and joinSession are the two ends of one key exchange: the first writes the
 * offer, the second reads it, and sessionProof and verifySessionProof then work from the shared
 * key. Private key files pass through readGuarded, whose buffer needs a successful initSigning
 * first.
 */
#include "common/request_signature.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/file_io.h"
#include "common/unique_fd.h"

namespace tg {

namespace {

constexpr std::size_t kSeedBytes = crypto_sign_SEEDBYTES;
constexpr std::size_t kPublicBytes = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSecretBytes = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

// The result is a view into the caller's text, not a copy, so that text must outlive it. Text of
// nothing but white space gives an empty view.
std::string_view trimmed(std::string_view text) {
  // The cast matters: std::isspace is undefined for a negative char, which a byte above 127 is
  // where char is signed.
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
  // For a 32-byte key this wants exactly 64 digits. Callers that accept surrounding white space
  // must trim first, since a single line feed makes it 65 and fails here.
  if (hex.size() != 2 * size) return false;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  std::size_t written = 0;
  return sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, nullptr) == 0 &&
         written == size;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex also writes a closing NUL, so the buffer is one longer than the digits: 32
  // bytes need 65 places, and pop_back leaves 64.
  std::string out(2 * size + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

// Bytes in libsodium's guarded memory (initSigning first), wiped and given back when the object
// goes: a private key read from its file passes through nothing else.
class GuardedBytes {
 public:
  // sodium_malloc may give null, which the constructor lets through; readGuarded checks for it
  // before using the buffer.
  explicit GuardedBytes(std::size_t capacity)
      : data_(static_cast<char*>(sodium_malloc(capacity))), capacity_(capacity) {}
  ~GuardedBytes() {
    if (data_ != nullptr) sodium_free(data_);
  }
  // A copy would hold the same pointer, and both destructors would free it.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  char* data() { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  char* data_;
  std::size_t capacity_;
};

// Reads the file into the buffer, a buffer's capacity at a time, and hands each piece to `take`;
// a piece shorter than the capacity is the last one.
template <typename Take>
Status readGuarded(const std::filesystem::path& file, GuardedBytes& buffer, Take take) {
  const std::string what = "Cannot read " + file.string();
  if (buffer.data() == nullptr) return systemFailure(what, ENOMEM);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemFailure(what, errno);
  // With a capacity of 4096, a file of exactly 4096 bytes gives one full piece and then an empty
  // one, which ends the loop; an empty file gives a single empty piece. Each piece is a view into
  // the buffer that the next round overwrites. A read can fail after some pieces were handed over,
  // so callers must check the status before they use what `take` gathered.
  for (;;) {
    std::size_t filled = 0;
    // read may return fewer bytes than asked for before the end of the file, so the piece is
    // filled up in steps. Without this a short read would pass for the last piece.
    while (filled < buffer.capacity()) {
      const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.capacity() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemFailure(what, errno);
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    take(std::string_view(buffer.data(), filled));
    if (filled < buffer.capacity()) return {};
  }
}

}  // namespace

bool initSigning() {
  // sodium_init gives 0 the first time, 1 when the library is already prepared and -1 on failure,
  // so repeated calls count as success.
  return sodium_init() >= 0;
}

std::string signedRequestText(std::string_view method, std::string_view path, std::int64_t time,
                              std::string_view body) {
  // POST, /a, 5 and {} give the label line, then "POST", "/a", "5" and "{}" on lines of their own.
  // The body comes last because it may hold line breaks itself. A change to this layout must reach
  // both sides at once, or signatures and session proofs stop matching.
  std::string text = "tallyguard-request-1\n";
  text.append(method).append("\n").append(path).append("\n");
  text.append(std::to_string(time)).append("\n").append(body);
  return text;
}

DeviceSigner::DeviceSigner() {
  // May leave secret_ null; fromSeedHex checks this before it hands out a signer.
  secret_ = static_cast<unsigned char*>(sodium_malloc(kSecretBytes));
}

DeviceSigner::DeviceSigner(DeviceSigner&& other) noexcept : secret_(other.secret_) {
  // The moved-from object must let go of the pointer, or both destructors would free the same
  // memory. It holds no key afterwards and may only be destroyed.
  other.secret_ = nullptr;
}

DeviceSigner::~DeviceSigner() {
  // sodium_free wipes the memory before it gives it back.
  if (secret_ != nullptr) sodium_free(secret_);
}

std::optional<DeviceSigner> DeviceSigner::fromSeedHex(std::string_view seedHex) {
  if (!initSigning()) return std::nullopt;
  unsigned char seed[kSeedBytes];
  // From here to the wipe of the seed there is no early return, so a seed that decodes only in
  // part is cleared as well.
  const bool decoded = fromHex(trimmed(seedHex), seed, kSeedBytes);
  std::optional<DeviceSigner> result;
  if (decoded) {
    DeviceSigner signer;
    // Needed by the call only: libsodium's secret key already ends with the public key, which
    // publicKeyHex takes from there.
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
  if (!initSigning()) return Failure{"Cannot read " + file.string() + ": libsodium cannot be used"};
  // One byte more than a key file may hold, so that a longer one shows in the first piece.
  GuardedBytes buffer(kKeyFileLimit + 1);
  std::optional<DeviceSigner> signer;
  bool first = true;
  const Status read = readGuarded(file, buffer, [&](std::string_view piece) {
    // Any further piece withdraws the key found in the first. A file of 4097 bytes or more fills
    // the first piece, fails the size test and leaves no signer; a normal key file of 65 bytes
    // arrives as one piece.
    signer.reset();
    if (first && piece.size() <= kKeyFileLimit) {
      if (std::optional<DeviceSigner> read = fromSeedHex(piece)) signer.emplace(std::move(*read));
    }
    first = false;
  });
  if (!read) return Failure{read.error()};
  if (!signer) return Failure{file.string() + " is not a device key"};
  // DeviceSigner cannot be copied, so the key is moved out of the optional into the result.
  return std::move(*signer);
}

std::string DeviceSigner::publicKeyHex() const {
  unsigned char publicKey[kPublicBytes];
  crypto_sign_ed25519_sk_to_pk(publicKey, secret_);
  return toHex(publicKey, kPublicBytes);
}

std::string DeviceSigner::sign(std::string_view method, std::string_view path, std::int64_t time,
                               std::string_view body) const {
  const std::string text = signedRequestText(method, path, time, body);
  unsigned char signature[kSignatureBytes];
  // The length pointer may be null because an Ed25519 signature has a fixed size of 64 bytes. The
  // verifier rebuilds the same text, so the caller must send the very time, path and body given
  // here.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), secret_);
  return toHex(signature, kSignatureBytes);
}

namespace {

constexpr std::size_t kSessionNameBytes = 16;

// The keyed hash of a request within a session: the name and number, then the signed text.
void hashSessionRequest(const ProofSession& session, std::uint64_t number, std::string_view method,
                        std::string_view path, std::int64_t time, std::string_view body,
                        unsigned char (&out)[crypto_generichash_BYTES]) {
  std::string head = "tallyguard-session-1\n";
  head.append(session.name).append("\n").append(std::to_string(number)).append("\n");
  // With an empty body the text ends right after the time's line feed, so hashing the body next
  // gives the same bytes as the full text without copying the body.
  head += signedRequestText(method, path, time, "");
  crypto_generichash_state state;
  crypto_generichash_init(&state, session.key.data(), SessionKey::size(), sizeof out);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(head.data()),
                            head.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(body.data()),
                            body.size());
  crypto_generichash_final(&state, out, sizeof out);
  // The state was set up with the session key, so it is wiped like the key itself.
  sodium_memzero(&state, sizeof state);
}

}  // namespace

SessionKey::~SessionKey() {
  // sodium_memzero is used because a plain memset on memory about to go may be optimized away.
  // This also clears the unneeded second key in openSession and joinSession.
  sodium_memzero(bytes_.data(), bytes_.size());
}

std::optional<SessionOpening> openSession(std::string_view publicKeyHex) {
  static_assert(SessionKey::size() == crypto_kx_SESSIONKEYBYTES);
  if (!initSigning()) return std::nullopt;
  unsigned char signingKey[kPublicBytes];
  unsigned char deviceKey[crypto_kx_PUBLICKEYBYTES];
  // The device key is an Ed25519 signing key, while the exchange needs its X25519 form. The
  // conversion also fails for bytes that are no valid curve point, which the hex check cannot
  // tell.
  if (!fromHex(publicKeyHex, signingKey, kPublicBytes) ||
      crypto_sign_ed25519_pk_to_curve25519(deviceKey, signingKey) != 0) {
    return std::nullopt;
  }
  unsigned char servicePublic[crypto_kx_PUBLICKEYBYTES];
  unsigned char serviceSecret[crypto_kx_SECRETKEYBYTES];
  crypto_kx_keypair(servicePublic, serviceSecret);
  // The Mac is the exchange's client: what it sends is keyed with its sending key, which is the
  // service's receiving key.
  SessionOpening opening;
  SessionKey unused;
  const int agreed = crypto_kx_server_session_keys(opening.session.key.data(), unused.data(),
                                                   servicePublic, serviceSecret, deviceKey);
  // Wiped before the result is looked at, so that a failed agreement clears the one-time secret
  // too.
  sodium_memzero(serviceSecret, sizeof serviceSecret);
  if (agreed != 0) return std::nullopt;
  unsigned char name[kSessionNameBytes];
  randombytes_buf(name, sizeof name);
  opening.session.name = toHex(name, sizeof name);
  // 32 digits of name, a space and 64 digits of key; joinSession splits at the first space.
  opening.offer = opening.session.name + " " + toHex(servicePublic, sizeof servicePublic);
  return opening;
}

std::optional<ProofSession> DeviceSigner::joinSession(std::string_view offer) const {
  offer = trimmed(offer);
  const auto space = offer.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view name = offer.substr(0, space);
  unsigned char nameBytes[kSessionNameBytes];
  unsigned char servicePublic[crypto_kx_PUBLICKEYBYTES];
  if (!fromHex(name, nameBytes, sizeof nameBytes) ||
      !fromHex(offer.substr(space + 1), servicePublic, sizeof servicePublic)) {
    return std::nullopt;
  }
  unsigned char devicePublic[crypto_kx_PUBLICKEYBYTES];
  unsigned char deviceSecret[crypto_kx_SECRETKEYBYTES];
  unsigned char signingKey[kPublicBytes];
  // The public key goes through the same conversion as in openSession, because crypto_kx hashes
  // both public keys into the session keys and the two sides must feed it the same bytes.
  crypto_sign_ed25519_sk_to_pk(signingKey, secret_);
  if (crypto_sign_ed25519_pk_to_curve25519(devicePublic, signingKey) != 0 ||
      crypto_sign_ed25519_sk_to_curve25519(deviceSecret, secret_) != 0) {
    return std::nullopt;
  }
  ProofSession session;
  session.name = std::string(name);
  // The name is hashed as text, and openSession keeps it in lowercase. fromHex accepts uppercase
  // too, so without this step such an offer would give proofs that do not match.
  for (char& c : session.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  SessionKey unused;
  // The mirror of openSession: the second argument is the client's sending key, equal to the
  // service's receiving key. Swapping the two arguments on one side alone would leave the sides
  // with different keys.
  const int agreed = crypto_kx_client_session_keys(unused.data(), session.key.data(), devicePublic,
                                                   deviceSecret, servicePublic);
  sodium_memzero(deviceSecret, sizeof deviceSecret);
  if (agreed != 0) return std::nullopt;
  return session;
}

std::string sessionProof(const ProofSession& session, std::uint64_t number, std::string_view method,
                         std::string_view path, std::int64_t time, std::string_view body) {
  unsigned char hash[crypto_generichash_BYTES];
  hashSessionRequest(session, number, method, path, time, body, hash);
  return toHex(hash, sizeof hash);
}

bool verifySessionProof(const ProofSession& session, std::string_view proofHex,
                        std::uint64_t number, std::string_view method, std::string_view path,
                        std::int64_t time, std::string_view body) {
  unsigned char proof[crypto_generichash_BYTES];
  if (!fromHex(proofHex, proof, sizeof proof)) return false;
  unsigned char expected[crypto_generichash_BYTES];
  // The number and time are only hashed here, not compared with an earlier number or with the
  // clock.
  hashSessionRequest(session, number, method, path, time, body, expected);
  return crypto_verify_32(proof, expected) == 0;
}

Result<KeyFileDigest> digestOfKeyFile(const std::filesystem::path& file) {
  if (!initSigning()) return Failure{"Cannot read " + file.string() + ": libsodium cannot be used"};
  GuardedBytes buffer(kKeyFileLimit);
  KeyFileDigest digest;
  crypto_generichash_state state;
  // No key is used, so equal file bytes give equal digests anywhere. White space counts: the same
  // seed with and without a closing line feed gives two digests.
  crypto_generichash_init(&state, nullptr, 0, digest.bytes.size());
  const Status read = readGuarded(file, buffer, [&state](std::string_view piece) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
  });
  crypto_generichash_final(&state, digest.bytes.data(), digest.bytes.size());
  sodium_memzero(&state, sizeof state);
  if (!read) return Failure{read.error()};
  return digest;
}

bool operator==(const KeyFileDigest& a, const KeyFileDigest& b) {
  return sodium_memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0;
}

bool isPublicKeyHex(std::string_view publicKeyHex) {
  unsigned char publicKey[kPublicBytes];
  // Tests the form alone; whether the bytes are a usable curve point shows in openSession or when
  // a signature is verified.
  return fromHex(publicKeyHex, publicKey, kPublicBytes);
}

Result<std::string> readPublicKeyFile(const std::filesystem::path& file) {
  Result<std::string> text = readWhole(file);
  if (!text) return Failure{text.error()};
  const std::string_view key = trimmed(*text);
  if (!isPublicKeyHex(key)) return Failure{file.string() + " is not a device public key"};
  // `key` points into `text`, which ends with this function, so the digits are copied out. Their
  // letter case stays as in the file.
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
