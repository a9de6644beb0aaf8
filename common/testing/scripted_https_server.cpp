#include "common/testing/scripted_https_server.h"

#include <httplib.h>

#include <chrono>

namespace tg::testing {

nlohmann::json ScriptedHttpsServer::Request::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

ScriptedHttpsServer::ScriptedHttpsServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  if (!server_->is_valid()) return;
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({req.path, req.body});
    auto found = answers_.find(req.path);
    if (found == answers_.end()) {
      res.status = 404;
      res.set_content("{\"status\":\"failure\",\"errorMessage\":\"unscripted\"}",
                      "application/json");
      return;
    }
    res.set_content(found->second, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // listen_after_bind sets the running flag once it accepts connections.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpsServer::baseURL() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void ScriptedHttpsServer::answer(const std::string& path, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = body;
}

std::vector<ScriptedHttpsServer::Request> ScriptedHttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<ScriptedHttpsServer::Request> ScriptedHttpsServer::requestsTo(
    const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> matching;
  for (const auto& r : requests_) {
    if (r.path == path) matching.push_back(r);
  }
  return matching;
}

void ScriptedHttpsServer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

}  // namespace tg::testing
