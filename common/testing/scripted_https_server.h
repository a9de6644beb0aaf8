// A real HTTPS server on 127.0.0.1 that answers POSTs from a script, for tests that need
// answers the reference service never gives. It records every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
}

namespace tg::testing {

class ScriptedHttpsServer {
 public:
  struct Request {
    std::string path;
    std::string body;
    // The body parsed as JSON (null when it is not JSON).
    nlohmann::json json() const;
  };

  // certFile and keyFile: PEM files of the server's certificate and key (ThrowawayCertificate).
  ScriptedHttpsServer(const std::string& certFile, const std::string& keyFile);
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  bool ok() const { return port_ > 0; }
  // "https://127.0.0.1:PORT"
  std::string baseURL() const;
  // Every later POST to exactly this path is answered with the body (status 200).
  void answer(const std::string& path, const std::string& body);
  std::vector<Request> requests() const;
  std::vector<Request> requestsTo(const std::string& path) const;
  void clear();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<Request> requests_;
};

}  // namespace tg::testing
