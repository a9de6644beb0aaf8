#include "common/testing/tls_certificate.h"

#include <cstdlib>
#include <stdexcept>

#include "common/platform/commands.h"
#include "common/platform/console.h"

namespace tg::testing {

ThrowawayCertificate::ThrowawayCertificate(const std::string& subjectAltName) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tgcert-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  StdoutConsole console;
  ProcessCommands commands(console);
  (void)commands.runProgram(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", keyFile(), "-out", certFile(), "-days", "2", "-subj",
                  "/CN=Tallyguard test", "-addext", "subjectAltName=" + subjectAltName});
  ok_ = std::filesystem::exists(certFile()) && std::filesystem::exists(keyFile());
}

ThrowawayCertificate::~ThrowawayCertificate() {
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace tg::testing
