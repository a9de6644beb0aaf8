/*
 * Signs and checks device cookies without storing them: a cookie is good when its HMAC can be
 * computed again from the key, the account and the nonce it carries. Issuing and checking share
 * one MAC routine, so both must build the same message, and a changed secret voids the cookies
 * issued before. The free functions at the end write the cookie into a response header and find it
 * again in a request's.
 */
#include "service/device_cookies.h"

#include <sodium.h>

#include <array>

#include "service/secrets.h"

namespace tg::service {

namespace {

constexpr std::size_t kNonceBytes = 16;

}  // namespace

DeviceCookies::DeviceCookies(std::string_view key) : key_(crypto_auth_hmacsha256_KEYBYTES, '\0') {
  // Whatever its form, the stored secret becomes a key of the HMAC's size.
  crypto_generichash(reinterpret_cast<unsigned char*>(key_.data()), key_.size(),
                     reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
}

std::string DeviceCookies::mac(std::string_view account, std::string_view nonce) const {
  // The nonce is signed as its hex text, not its bytes, so a cookie with the letter case of its
  // nonce changed no longer matches.
  const std::string message = "device cookie\n" + std::string(account) + "\n" + std::string(nonce);
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out{};
  crypto_auth_hmacsha256(out.data(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), reinterpret_cast<const unsigned char*>(key_.data()));
  return toHex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string DeviceCookies::issue(std::string_view account) const {
  std::array<unsigned char, kNonceBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  const std::string nonce =
      toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return nonce + "." + mac(account, nonce);
}

std::string DeviceCookies::nonceOf(std::string_view cookie, std::string_view account) const {
  const auto dot = cookie.find('.');
  // 32 hex digits, a dot and 64 hex digits: 97 characters. A missing dot fails here too, and the
  // comparison below relies on the fixed length to stay within the cookie.
  if (dot != kNonceBytes * 2 || cookie.size() != dot + 1 + crypto_auth_hmacsha256_BYTES * 2) {
    return "";
  }
  const std::string_view nonce = cookie.substr(0, dot);
  if (!fromHex(nonce)) return "";
  const std::string expected = mac(account, nonce);
  const std::string_view given = cookie.substr(dot + 1);
  // Takes the same time wherever the first difference lies, so timing does not tell how much of a
  // guess was right.
  if (sodium_memcmp(expected.data(), given.data(), expected.size()) != 0) return "";
  return std::string(nonce);
}

std::string deviceCookieField(std::string_view value) {
  return std::string(kDeviceCookieName) + "=" + std::string(value) +
         "; Max-Age=" + std::to_string(kDeviceCookieSeconds) +
         "; Path=/; Secure; HttpOnly; SameSite=Strict";
}

// The first pair with exactly this name wins: "a=1; tgDevice=xy" gives "xy".
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    // After the last pair, npos + 1 would wrap to 0 and the loop would never end.
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  return "";
}

}  // namespace tg::service
