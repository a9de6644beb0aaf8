// Device cookies: a browser or setup application that has logged in to an account gets a cookie
// the service signed, so that its later logins can be told from a stranger's. The cookie holds a
// random nonce and an HMAC-SHA256 under a key of the service's own over the account and the
// nonce; the account itself is not in it, it is the one the login names. A device with a valid
// cookie for the account is not held by the locks of its network address (the child behind the
// same router, strangers elsewhere) and keeps places in the password queue; its own failures
// lock out its cookie alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tg::service {

inline constexpr std::string_view kDeviceCookieName = "tgDevice";
inline constexpr std::int64_t kDeviceCookieSeconds = 365 * 86400;

class DeviceCookies {
 public:
  // key: the service's secret for device cookies, as stored (any text; it is hashed to a key).
  explicit DeviceCookies(std::string_view key);

  // A new cookie's value for the account (its e-mail key).
  [[nodiscard]] std::string issue(std::string_view account) const;
  // The cookie's nonce when the service issued the cookie for the account; empty otherwise.
  [[nodiscard]] std::string nonceOf(std::string_view cookie, std::string_view account) const;

 private:
  [[nodiscard]] std::string mac(std::string_view account, std::string_view nonce) const;
  std::string key_;
};

// The Set-Cookie field's value that hands the cookie to a browser or the setup application:
// sent over HTTPS only, out of the page's scripts' reach, never along with another site's
// requests.
[[nodiscard]] std::string deviceCookieField(std::string_view value);
// The value of the named cookie in a Cookie header field, or empty.
[[nodiscard]] std::string cookieValue(std::string_view header, std::string_view name);

}  // namespace tg::service
