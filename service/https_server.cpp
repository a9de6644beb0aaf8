#include "service/https_server.h"

#include <httplib.h>

#include <thread>

#include "service/replies.h"

namespace tgservice {

namespace {

// The path as a printable line: other bytes become '?', and long paths are cut.
std::string printablePath(const std::string& path) {
  std::string out;
  for (const char c : path.substr(0, 200)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (path.size() > 200) out += "...";
  return out;
}

// The log line of one answered request.
std::string logLine(const httplib::Request& request, int status, const std::string& outcome) {
  return request.method + " " + printablePath(request.path) + " " + std::to_string(status) + " " +
         outcome;
}

}  // namespace

HttpsServer::HttpsServer(Service& service, const ServiceOptions& options,
                         const std::string& certFile, const std::string& keyFile, LogSink log)
    : service_(service),
      log_(std::move(log)),
      server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  server_->set_payload_max_length(maxRequestBytes(options));
  // Macs keep one connection open and send a report every few seconds.
  server_->set_keep_alive_max_count(10000);
  server_->set_keep_alive_timeout(30);
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(10);
  server_->set_write_timeout(10);

  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    const Reply reply = service_.handle(request.method, request.path, request.body,
                                        request.get_header_value("Authorization"));
    response.status = reply.status;
    response.set_content(reply.body, reply.contentType.c_str());
    if (log_) log_(logLine(request, reply.status, reply.outcome));
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  // Failures that the transport finds itself (oversized or malformed requests, other methods)
  // get an answer in the envelope as well.
  const httplib::Server::HandlerWithResponse errorHandler = [this](const httplib::Request& request,
                                                                   httplib::Response& response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string message = response.status == 413   ? "request too large"
                                : response.status == 404 ? "unknown path"
                                : response.status == 405 ? "method not allowed"
                                                         : "bad request";
    const Reply reply = failure(response.status, message, std::nullopt, shapeOf(request.path));
    response.set_content(reply.body, reply.contentType.c_str());
    if (log_) log_(logLine(request, response.status, reply.outcome));
    return httplib::Server::HandlerResponse::Handled;
  };
  server_->set_error_handler(errorHandler);
}

HttpsServer::~HttpsServer() = default;

bool HttpsServer::valid() const {
  return server_->is_valid();
}

int HttpsServer::bind(const std::string& host, int port) {
  if (port == 0) return server_->bind_to_any_port(host);
  return server_->bind_to_port(host, port) ? port : -1;
}

bool HttpsServer::listen() {
  return server_->listen_after_bind();
}

void HttpsServer::stop() {
  server_->stop();
}

bool HttpsServer::running() const {
  return server_->is_running();
}

void HttpsServer::waitUntilRunning() const {
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tgservice
