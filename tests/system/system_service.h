// tgservice for a system test: started on a port of its own choosing, the parent's connection
// to it, and the registration of a Mac to a new parent's account.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/service_client.h"
#include "common/testing/tls_certificate.h"
#include "common/text_lines.h"
#include "common/time_zone.h"
#include "sim/processes.h"
#include "sim/testing/simulated_mac.h"
#include "tests/system/system_processes.h"

namespace tg::system_test {

namespace fs = std::filesystem;
using nlohmann::json;

class ServiceProcess {
 public:
  ServiceProcess(const fs::path& work, const tg::testing::ThrowawayCertificate& certificate,
                 const std::string& timeScale, const std::vector<std::string>& options = {})
      : log_(work / "tgservice.log"),
        process_(commandLine(work, certificate, timeScale, options), log_) {}

  // Whether tgservice printed its first line within 30 seconds.
  bool started() const {
    return tg::sim::testing::eventually([&] { return output().find('\n') != std::string::npos; },
                                        30);
  }
  // The port its first line names; 0 when the first line is not the listening line.
  int port() const {
    const std::string firstLine = output();
    const std::string listening = kServiceListening;
    if (firstLine.rfind(listening, 0) != 0) return 0;
    return std::stoi(firstLine.substr(listening.size()));
  }
  std::string output() const { return tg::sim::readWholeFile(log_); }
  const fs::path& log() const { return log_; }
  pid_t pid() const { return process_.pid(); }
  std::optional<int> waitFor(double seconds) { return process_.waitFor(seconds); }

 private:
  static std::vector<std::string> commandLine(const fs::path& work,
                                              const tg::testing::ThrowawayCertificate& certificate,
                                              const std::string& timeScale,
                                              const std::vector<std::string>& options) {
    std::vector<std::string> argv{TGSERVICE_PATH,
                                  "--db",
                                  (work / "service.sqlite").string(),
                                  "--cert",
                                  certificate.certFile(),
                                  "--key",
                                  certificate.keyFile(),
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  "0",
                                  "--time-scale",
                                  timeScale};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  fs::path log_;
  ChildProcess process_;
};

// The parent's side of the service, and the setup application's requests.
class ServiceConnection {
 public:
  ServiceConnection(int port, const std::string& caFile) : client_("127.0.0.1", port) {
    client_.set_ca_cert_path(caFile.c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_connection_timeout(5);
    client_.set_read_timeout(15);
  }

  // The answer's JSON, or null when no answer or no JSON arrived.
  json post(const std::string& path, const json& body, const std::string& token = "",
            httplib::Headers headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return parsed(client_.Post(path, headers, body.dump(), "application/json"));
  }
  json get(const std::string& path, const std::string& token) {
    return parsed(client_.Get(path, {{"Authorization", "Bearer " + token}}));
  }

 private:
  static json parsed(const httplib::Result& result) {
    if (!result) return nullptr;
    return json::parse(result->body, nullptr, false);
  }
  httplib::SSLClient client_;
};

// A new parent's account, registered as the setup application registers it; the service's
// answer.
inline json registerParent(ServiceConnection& connection) {
  return connection.post("/wp-json/custom-register/register",
                         {{"firstname", "Dana"},
                          {"lastname", "Lindqvist"},
                          {"email", "dana@example.org"},
                          {"password", "correct horse battery"}});
}

// A time zone in which the moment is at least half an hour after midnight and an hour before
// the next (room for a bedtime to start some minutes later and last half an hour) and, when
// `weekday` is set, a weekday; absent when no zone has it.
inline std::optional<std::string> zoneWhere(std::int64_t now, bool weekday) {
  std::vector<std::string> zones{"Europe/Stockholm"};
  for (int offset = -14; offset <= 12; ++offset)
    zones.push_back(offset == 0
                        ? "Etc/GMT"
                        : "Etc/GMT" + std::string(offset > 0 ? "+" : "") + std::to_string(offset));
  for (const auto& zone : zones) {
    const std::int64_t intoDay = now - tg::startOfDay(now, zone);
    if (intoDay < 1800 || intoDay > 86400 - 3600) continue;
    const std::string day = tg::formatInZone(now, zone, "%u");
    if (weekday && (day == "6" || day == "7")) continue;
    return zone;
  }
  return std::nullopt;
}

// The Mac with the identity `uuid` registered to the parent's account as the setup application
// registers it; the service's answer.
// `publicKey`, when given, is the Mac's public device key sent beside it. The Mac's time zone
// is Stockholm's, unless its midnight is near: then one where the test's hour stays within one
// day, so that no test sees the Mac's day change under it.
inline json registerMac(ServiceConnection& connection, std::int64_t userId,
                        const std::string& token, const std::string& uuid,
                        const std::string& publicKey = "") {
  httplib::Headers headers;
  if (!publicKey.empty()) headers.emplace("X-TG-Device-Key", publicKey);
  return connection.post(
      "/wp-content/plugins/tgdb/updateDeviceInfo.php",
      {{"userId", userId},
       {"uuid", uuid},
       {"accessToken", token},
       {"childName", "Sam"},
       {"deviceName", "Sam's MacBook"},
       {"timezone", zoneWhere(::time(nullptr), false).value_or("Europe/Stockholm")}},
      "", headers);
}

}  // namespace tg::system_test
