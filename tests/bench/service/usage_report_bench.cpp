// Sends usage reports to tgservice over loopback HTTPS, each client on one persistent
// connection, and prints how many reports per second the service answered.
//
//   tgservice_usage_bench [--reports N] [--connections K]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/testing/tls_certificate.h"
#include "service/https_server.h"
#include "service/secrets.h"
#include "service/service.h"
#include "service/service_clock.h"
#include "service/sqlite_db.h"

namespace {

using json = nlohmann::json;
namespace tep = tg::endpoints;

struct Device {
  std::int64_t userId = 0;
  std::int64_t dbID = 0;
};

// Registers a parent with one device through the service itself.
Device addDevice(tg::service::Service& service, int index) {
  const std::string email = "parent" + std::to_string(index) + "@example.org";
  const json account = json::parse(service
                                       .handle("POST", std::string(tep::kRegister),
                                               json{{"firstname", "P"},
                                                    {"lastname", "Q"},
                                                    {"email", email},
                                                    {"password", "bench password"}}
                                                   .dump(),
                                               "")
                                       .body);
  Device device;
  device.userId = account["data"]["userId"];
  const json setup = json::parse(service
                                     .handle("POST", std::string(tep::kUpdateDeviceInfo),
                                             json{{"userId", device.userId},
                                                  {"uuid", "BENCH-MAC-" + std::to_string(index)},
                                                  {"accessToken", account["data"]["accessToken"]},
                                                  {"childName", "Kid"},
                                                  {"deviceName", "Mac"},
                                                  {"timezone", "Europe/Berlin"}}
                                                 .dump(),
                                             "")
                                     .body);
  device.dbID = setup["data"]["dbID"];
  return device;
}

}  // namespace

int main(int argc, char** argv) {
  long reports = 20000;
  int connections = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--reports") reports = std::stol(argv[i + 1]);
    if (option == "--connections") connections = std::stoi(argv[i + 1]);
  }
  if (reports < 1 || connections < 1) {
    std::fprintf(stderr, "usage: tgservice_usage_bench [--reports N] [--connections K]\n");
    return 2;
  }
  if (!tg::service::initSecrets()) return 1;

  std::random_device random;
  const auto folder =
      std::filesystem::temp_directory_path() / ("tgservice-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  int status = 0;
  {
    const tg::testing::ThrowawayCertificate certificate;
    tg::service::SqliteDb db((folder / "bench.db").string());
    tg::service::ScaledClock clock(1.0);
    tg::service::ServiceOptions options;
    tg::service::Service service(db, clock, options);
    std::atomic<long> logged{0};
    tg::service::HttpsServer server(service, certificate.certFile(), certificate.keyFile(),
                                    [&logged](const std::string&) { ++logged; });
    const int port = server.bind("127.0.0.1", 0);
    if (!server.valid() || port < 0) return 1;
    std::thread serving([&server] { server.listen(); });
    server.waitUntilRunning();

    std::vector<Device> devices;
    for (int c = 0; c < connections; ++c) devices.push_back(addDevice(service, c));

    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    const long perConnection = reports / connections;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        httplib::SSLClient client("127.0.0.1", port);
        client.set_ca_cert_path(certificate.certFile());
        client.enable_server_certificate_verification(true);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (long i = 0; i < perConnection; ++i) {
          const json report{
              {"userId", devices[c].userId}, {"dbID", devices[c].dbID}, {"lastUsed", clock.now()}};
          const auto result =
              client.Post(std::string(tep::kPCMonitorInfo), report.dump(), "application/json");
          if (result && result->status == 200 &&
              result->body.find("\"validateScreenTime\"") != std::string::npos) {
            ++answered;
          } else {
            ++failed;
          }
        }
      });
    }
    for (auto& client : clients) client.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server.stop();
    serving.join();

    std::printf("usage reports: %ld answered, %ld failed, %d connection(s), %.3f s\n",
                answered.load(), failed.load(), connections, seconds);
    std::printf("reports per second: %.0f\n", static_cast<double>(answered.load()) / seconds);
    status = failed.load() == 0 && answered.load() == perConnection * connections ? 0 : 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
