/*
 * Makes a random seed, writes it as hex and builds the signer from that same text, so key and file
 * contents agree.
 */
#include "common/testing/device_keys.h"

#include <sodium.h>

#include <utility>

namespace tg::testing {

std::optional<TestDeviceKey> TestDeviceKey::generate() {
  if (!initSigning()) return std::nullopt;
  unsigned char seed[crypto_sign_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  char hex[2 * sizeof seed + 1];
  sodium_bin2hex(hex, sizeof hex, seed, sizeof seed);
  // The raw seed and the hex buffer are wiped once copied on.
  sodium_memzero(seed, sizeof seed);
  std::string text = std::string(hex) + "\n";
  sodium_memzero(hex, sizeof hex);
  std::optional<DeviceSigner> signer = DeviceSigner::fromSeedHex(text);
  if (!signer) return std::nullopt;
  return TestDeviceKey(std::move(*signer), std::move(text));
}

}  // namespace tg::testing
