// tgservice over HTTPS: cpp-httplib with OpenSSL in front of Service. One line per request goes
// to the log sink: method, path, status and outcome, never a body, password or token.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/service.h"

namespace httplib {
class SSLServer;
}

namespace tgservice {

class HttpsServer {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // certFile and keyFile: PEM files of the server's certificate chain and private key.
  HttpsServer(Service& service, const ServiceOptions& options, const std::string& certFile,
              const std::string& keyFile, LogSink log);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when the certificate or key could not be loaded.
  [[nodiscard]] bool valid() const;
  // Binds to host and port (0: any free port); returns the port, or -1.
  [[nodiscard]] int bind(const std::string& host, int port);
  // Serves until stop(); false when it could not serve.
  bool listen();
  void stop();
  // True while listen() serves.
  [[nodiscard]] bool running() const;
  // Blocks until the server accepts connections (after bind, with listen running elsewhere).
  void waitUntilRunning() const;

 private:
  Service& service_;
  LogSink log_;
  std::unique_ptr<httplib::SSLServer> server_;
};

}  // namespace tgservice
