// A throwaway self-signed TLS certificate for 127.0.0.1, made with OpenSSL at test time.
#pragma once

#include <filesystem>
#include <string>

namespace tgservice::testing {

struct TestCertificate {
  std::filesystem::path certFile;  // PEM certificate; also the CA file clients trust
  std::filesystem::path keyFile;   // PEM private key
};

// Writes cert.pem and key.pem into the folder; throws std::runtime_error when OpenSSL fails.
TestCertificate makeTestCertificate(const std::filesystem::path& folder);

}  // namespace tgservice::testing
