// A throwaway self-signed certificate, by default for 127.0.0.1 and localhost, made with the
// openssl tool in a temporary folder, for tests that run a real HTTPS server.
#pragma once

#include <filesystem>
#include <string>

namespace tg::testing {

class ThrowawayCertificate {
 public:
  // subjectAltName: the names the certificate is good for, in openssl's notation.
  explicit ThrowawayCertificate(const std::string& subjectAltName = "IP:127.0.0.1,DNS:localhost");
  ~ThrowawayCertificate();
  ThrowawayCertificate(const ThrowawayCertificate&) = delete;
  ThrowawayCertificate& operator=(const ThrowawayCertificate&) = delete;

  bool ok() const { return ok_; }
  // PEM files: the certificate (also the CA file clients trust) and its private key.
  std::string certFile() const { return (folder_ / "cert.pem").string(); }
  std::string keyFile() const { return (folder_ / "key.pem").string(); }

 private:
  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace tg::testing
