/*
 * Checks request signatures, session proofs and key files by playing both sides: a device key
 * signs or joins a session, and the verifying functions must accept exactly that request and
 * refuse near misses. Seeds, public keys, signatures and proofs pass between the two sides as hex
 * text, so the tests damage them by editing strings. Session tests go from openSession() on the
 * service's side, through its offer, to joinSession() on the device's side. The file tests write
 * keys into a sandbox directory and read them back through the functions that take a path.
 */
#include "common/request_signature.h"

#include <sys/stat.h>

#include <fstream>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/device_keys.h"
#include "common/testing/sandbox_root.h"

namespace tg {
namespace {

// The defaults are the request that gets signed. Cases copy it and alter what they are about, so a
// refusal can be put down to that change.
struct Request {
  std::string method = "POST";
  std::string path = "/wp-content/plugins/tgdb/PCMonitorInfo.php";
  std::int64_t time = 1797328800;
  std::string body = R"({"dbID":12,"lastUsed":11,"userId":7})";
};

TEST(RequestSignature, HoldsOnlyForTheSignedRequestAndKey) {
  auto signer = tg::testing::TestDeviceKey::generate();
  auto other = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(signer && other);
  const Request signedOne;
  const std::string signature =
      signer->sign(signedOne.method, signedOne.path, signedOne.time, signedOne.body);
  // An Ed25519 signature has 64 bytes, hence 128 hex digits. The cases below index into this text
  // and cut it, so a wrong length has to stop the test here.
  ASSERT_EQ(signature.size(), 128u);

  std::string flipped = signature;
  // Swaps one valid hex digit for another, so the text keeps its length and alphabet and the
  // refusal must come from the signature check, not from parsing.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string publicKey;
    std::string signature;
    Request request;
    bool holds;
  };
  // Works on a copy: signedOne stays as it was signed, and changes from one case do not carry over
  // into the next.
  auto changed = [&](auto change) {
    Request r = signedOne;
    change(r);
    return r;
  };
  // Length and alphabet of the signature are tested apart: cutting to 126 digits drops one whole
  // byte and leaves valid hex, while 128 times 'z' has the right length but no hex digit.
  // Upper-case digits stand for the same bytes and must be accepted.
  const Case cases[] = {
      {"the signed request", signer->publicKeyHex(), signature, signedOne, true},
      {"upper-case hex of the same signature", signer->publicKeyHex(),
       [&] {
         std::string upper = signature;
         // std::toupper is undefined for negative values other than EOF, and char may be signed,
         // hence the cast to unsigned char first.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       signedOne, true},
      {"another device's key", other->publicKeyHex(), signature, signedOne, false},
      {"a changed body", signer->publicKeyHex(), signature,
       changed([](Request& r) { r.body = R"({"dbID":12,"lastUsed":0,"userId":7})"; }), false},
      {"a body with a byte more", signer->publicKeyHex(), signature,
       changed([](Request& r) { r.body += " "; }), false},
      {"another path", signer->publicKeyHex(), signature,
       changed([](Request& r) { r.path = "/wp-content/plugins/tgdb/toggleMonitor.php"; }), false},
      {"another method", signer->publicKeyHex(), signature,
       changed([](Request& r) { r.method = "GET"; }), false},
      {"a time one second later", signer->publicKeyHex(), signature,
       changed([](Request& r) { r.time += 1; }), false},
      {"the path's end moved into the body", signer->publicKeyHex(), signature,
       changed([](Request& r) {
         // Path followed by body gives the same bytes as in the signed request: "....ph" and
         // "p{..." instead of "....php" and "{...". Only the border between the two fields moved,
         // and that alone must break the signature.
         r.path = "/wp-content/plugins/tgdb/PCMonitorInfo.ph";
         r.body = "p" + r.body;
       }),
       false},
      {"one flipped digit of the signature", signer->publicKeyHex(), flipped, signedOne, false},
      {"a shortened signature", signer->publicKeyHex(), signature.substr(0, 126), signedOne, false},
      {"a signature that is not hex", signer->publicKeyHex(), std::string(128, 'z'), signedOne,
       false},
      {"an empty signature", signer->publicKeyHex(), "", signedOne, false},
      {"a malformed public key", "00", signature, signedOne, false},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the label tells
  // which one it was.
  for (const Case& c : cases) {
    EXPECT_EQ(verifyRequestSignature(c.publicKey, c.signature, c.request.method, c.request.path,
                                     c.request.time, c.request.body),
              c.holds)
        << c.what;
  }
}

// Ed25519 derives its per-signature secret from the key and the message instead of drawing a
// random one, so equal seeds give signatures that can be compared as text.
TEST(RequestSignature, TheSameSeedMakesTheSameKeyAndSignature) {
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  auto a = DeviceSigner::fromSeedHex(seed);
  // White space around the seed is ignored, which lets a key file end in a line feed.
  auto b = DeviceSigner::fromSeedHex("  " + seed + "\n");
  ASSERT_TRUE(a && b);
  // The public key of this seed in the Ed25519 paper's first test vector.
  EXPECT_EQ(a->publicKeyHex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(b->publicKeyHex(), a->publicKeyHex());
  EXPECT_EQ(a->sign("POST", "/x", 5, "b"), b->sign("POST", "/x", 5, "b"));
}

TEST(RequestSignature, RefusesMalformedSeeds) {
  // In order: nothing, one byte, 31 bytes, 33 bytes, and 64 characters of which the first is no
  // hex digit. Just 32 whole bytes make a seed.
  for (const char* seed :
       {"", "00", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f",
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f6000",
        "xd61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"}) {
    EXPECT_FALSE(DeviceSigner::fromSeedHex(seed)) << seed;
  }
}

// Both sides agree the same session key from the offer, and only the device whose key the
// service opened it for does; a proof holds for exactly its request.
TEST(RequestSignature, ASessionKeyIsAgreedOnlyByTheDevice) {
  auto device = tg::testing::TestDeviceKey::generate();
  auto stranger = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(device && stranger);
  // Opening needs no more than the device's public key. It gives the session the service keeps and
  // the offer text that is sent to the device.
  std::optional<SessionOpening> opening = openSession(device->publicKeyHex());
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->session.name.size(), 32u);
  std::optional<ProofSession> joined = device->joinSession(opening->offer);
  // Joining with the wrong private key does not fail by itself. It yields a session with a
  // different key, and that shows only when a proof made with it is checked.
  std::optional<ProofSession> guessed = stranger->joinSession(opening->offer);
  ASSERT_TRUE(joined && guessed);
  EXPECT_EQ(joined->name, opening->session.name);
  const std::string proof = sessionProof(*joined, 3, "POST", "/p", 10, "{}");
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_TRUE(verifySessionProof(opening->session, proof, 3, "POST", "/p", 10, "{}"));
  EXPECT_FALSE(verifySessionProof(opening->session,
                                  sessionProof(*guessed, 3, "POST", "/p", 10, "{}"), 3, "POST",
                                  "/p", 10, "{}"));
  // Each tuple differs from the proven request in one place: number, path, time, then body. Proof
  // and session stay the same, so each of these fields has to be covered by the proof.
  for (const auto& [number, path, time, body] :
       std::vector<std::tuple<std::uint64_t, std::string, std::int64_t, std::string>>{
           {4, "/p", 10, "{}"}, {3, "/q", 10, "{}"}, {3, "/p", 11, "{}"}, {3, "/p", 10, "{} "}}) {
    EXPECT_FALSE(verifySessionProof(opening->session, proof, number, "POST", path, time, body));
  }
  // A second session with the same device has another name and key.
  std::optional<SessionOpening> second = openSession(device->publicKeyHex());
  ASSERT_TRUE(second);
  EXPECT_NE(second->session.name, opening->session.name);
  // The request is the one the proof was made for, so the refusal rests on the session alone: a
  // proof cannot be carried over into another one.
  EXPECT_FALSE(verifySessionProof(second->session, proof, 3, "POST", "/p", 10, "{}"));

  EXPECT_FALSE(openSession("not a key"));
  const std::string name = opening->session.name;
  // An offer is the 32-character session name, one space, then the service's key in hex, so the
  // key starts at index 33.
  const std::string serviceKey = opening->offer.substr(33);
  // The malformed offers are, in order: empty, name alone, name and space without a key, key
  // without a name, a key one byte short, a name one character short, two spaces, and a name with
  // a character that is not hex.
  for (const std::string& offer :
       {std::string(), name, name + " ", " " + serviceKey, name + " " + serviceKey.substr(2),
        name.substr(1) + " " + serviceKey, name + "  " + serviceKey,
        "z" + name.substr(1) + " " + serviceKey}) {
    EXPECT_FALSE(device->joinSession(offer)) << offer;
  }
}

TEST(RequestSignature, KeyFilesAreReadBack) {
  testing::SandboxRoot sandbox;
  auto signer = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(signer);
  const auto privateFile = sandbox.root() / "device.key";
  const auto publicFile = sandbox.root() / "device.pub";
  // The stream is a temporary that is destroyed at the semicolon, so the text is flushed and the
  // file closed before it is read below.
  std::ofstream(privateFile) << signer->seedFileText();
  std::ofstream(publicFile) << signer->publicKeyHex() << "\n";

  auto read = DeviceSigner::fromFile(privateFile);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->publicKeyHex(), signer->publicKeyHex());
  auto publicKey = readPublicKeyFile(publicFile);
  ASSERT_TRUE(publicKey) << publicKey.error();
  // The file ends in a line feed but the key handed back does not, so it can go straight into
  // verification.
  EXPECT_EQ(*publicKey, signer->publicKeyHex());
  // What the private key signs, the public key file's key verifies.
  EXPECT_TRUE(
      verifyRequestSignature(*publicKey, read->sign("POST", "/p", 1, "{}"), "POST", "/p", 1, "{}"));

  std::ofstream(sandbox.root() / "broken.key") << "not a key\n";
  auto broken = DeviceSigner::fromFile(sandbox.root() / "broken.key");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("is not a device key"), std::string::npos);
  // The failure names the file, never its contents.
  EXPECT_EQ(broken.error().find("not a key\n"), std::string::npos);
  EXPECT_FALSE(DeviceSigner::fromFile(sandbox.root() / "missing.key"));
  EXPECT_FALSE(readPublicKeyFile(sandbox.root() / "broken.key"));
}

// A key file holds at most kKeyFileLimit bytes: room for white space around the key, and no more
// than the guarded memory it is read into.
TEST(RequestSignature, AKeyFileLongerThanTheLimitIsNoKey) {
  testing::SandboxRoot sandbox;
  auto key = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(key);
  const std::string text = key->seedFileText();
  const auto file = sandbox.root() / "device.key";
  // Pads with spaces to exactly kKeyFileLimit bytes, the largest size still accepted. The
  // subtraction is unsigned, so it needs a seed text no longer than the limit.
  std::ofstream(file) << text << std::string(kKeyFileLimit - text.size(), ' ');
  const auto read = DeviceSigner::fromFile(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->publicKeyHex(), key->publicKeyHex());
  // Opening the file again truncates it, so this is a rewrite with one space more. The key at its
  // start is still whole; the length alone makes it unusable.
  std::ofstream(file) << text << std::string(kKeyFileLimit + 1 - text.size(), ' ');
  const auto tooLong = DeviceSigner::fromFile(file);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error(), file.string() + " is not a device key");
}

// Two key files hold the same key when their digests agree: the same bytes give the same digest,
// a single other byte another one, wherever in the file it lies.
TEST(RequestSignature, KeyFilesAreToldApartByTheirDigests) {
  testing::SandboxRoot sandbox;
  int files = 0;
  // Writes each text to a file of its own, so equal digests cannot come from a shared name. A
  // failed read is recorded and gives an empty digest, which lets the test go on.
  const auto digestOf = [&](const std::string& text) {
    const auto file = sandbox.root() / ("key" + std::to_string(++files));
    std::ofstream(file, std::ios::binary) << text;
    Result<KeyFileDigest> digest = digestOfKeyFile(file);
    EXPECT_TRUE(digest) << digest.error();
    return digest ? *digest : KeyFileDigest{};
  };
  const auto changedAt = [](std::string text, std::size_t at) {
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
  };
  auto key = tg::testing::TestDeviceKey::generate();
  ASSERT_TRUE(key);
  const std::string text = key->seedFileText();
  const std::string full(kKeyFileLimit, '0');
  // Digests are not bound by the limit that fromFile() sets. The 7 extra bytes keep the length
  // from being a multiple of kKeyFileLimit, so a reader working in pieces of that size ends on a
  // partial one.
  const std::string longer(3 * kKeyFileLimit + 7, '0');
  EXPECT_TRUE(digestOf(text) == digestOf(text));
  EXPECT_TRUE(digestOf(longer) == digestOf(longer));
  // The changed texts keep their length and the lengthened ones keep their beginning, so neither
  // comparing sizes nor reading just the first part would tell all the pairs apart. Index 63 is
  // the last of the seed's 64 digits.
  for (const auto& [what, a, b] : std::vector<std::tuple<const char*, std::string, std::string>>{
           {"the first digit", text, changedAt(text, 0)},
           {"the last digit", text, changedAt(text, 63)},
           {"a line feed more", text, text + "\n"},
           {"nothing", text, ""},
           {"the last byte of a full buffer", full, changedAt(full, full.size() - 1)},
           {"a byte beyond the first buffer", full, full + "0"},
           {"the last byte of a long file", longer, changedAt(longer, longer.size() - 1)},
       }) {
    EXPECT_FALSE(digestOf(a) == digestOf(b)) << what;
  }
  const Result<KeyFileDigest> missing = digestOfKeyFile(sandbox.root() / "missing.key");
  ASSERT_FALSE(missing);
  // rfind() with position 0 can match only at the start, so this tests for a prefix and leaves the
  // system's reason after it open.
  EXPECT_EQ(missing.error().rfind("Cannot read " + (sandbox.root() / "missing.key").string(), 0),
            0u);
}

TEST(RequestSignature, UrlPathIsWhatTheServiceSees) {
  // Scheme, host, port, query and fragment are dropped, and a URL without a path gives "/". Both
  // sides need the same text here, since the path is part of what is signed.
  const std::pair<const char*, const char*> cases[] = {
      {"https://service.example/wp-content/plugins/tgdb/PCMonitorInfo.php",
       "/wp-content/plugins/tgdb/PCMonitorInfo.php"},
      {"https://127.0.0.1:8443/a/b.php?x=1", "/a/b.php"},
      {"http://host/prefix/a.php#part", "/prefix/a.php"},
      {"https://host", "/"},
      {"https://host:1", "/"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(urlPath(url), path) << url;
}

}  // namespace
}  // namespace tg
