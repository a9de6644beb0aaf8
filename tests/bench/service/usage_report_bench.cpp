// Sends usage reports to tgservice over loopback HTTPS, each client on one persistent
// connection, and prints how many reports per second the service answered. Then measures what
// the device key's proof costs per report: the service's processor time for a report of a Mac
// with a bound key, proven within a session (as Wardend sends them) or signed (the request that
// opens a session; signature checked and remembered against replays), against one of a Mac
// without, all handled in-process, and the Mac's time to prove one.
//
//   tgservice_usage_bench [--reports N] [--connections K] [--signed N]
#include <httplib.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/endpoints.h"
#include "common/request_signature.h"
#include "common/testing/device_keys.h"
#include "common/testing/tls_certificate.h"
#include "service/https_server.h"
#include "service/secrets.h"
#include "service/service.h"
#include "service/service_clock.h"
#include "service/sqlite_db.h"

namespace {

using json = nlohmann::json;
namespace tep = tg::endpoints;

// The ids the service assigned on registration; a report's JSON must carry both as userId and dbID
// to name its Mac.
struct Device {
  std::int64_t userId = 0;
  std::int64_t dbID = 0;
};

// The header fields of a registration that binds the public key.
tg::service::ProofHeaders keyHeaders(const std::string& publicKey) {
  tg::service::ProofHeaders headers;
  // The key is empty for a Mac that registers without one, which is how addDevice is called by
  // default.
  headers.deviceKey = publicKey;
  return headers;
}

// Registers a parent with one device through the service itself.
Device addDevice(tg::service::Service& service, int index, const std::string& publicKey = "") {
  // The index goes into both the e-mail address and the uuid, so it has to differ between calls on
  // one database. The HTTPS clients take 0 upwards, measureSignatures takes 1000 to 1002.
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
  // Needs the first reply: its userId and accessToken tie the Mac to the account just made. The
  // key, if there is one, travels in the proof headers and not in the JSON.
  const json setup = json::parse(service
                                     .handle("POST", std::string(tep::kUpdateDeviceInfo),
                                             json{{"userId", device.userId},
                                                  {"uuid", "BENCH-MAC-" + std::to_string(index)},
                                                  {"accessToken", account["data"]["accessToken"]},
                                                  {"childName", "Kid"},
                                                  {"deviceName", "Mac"},
                                                  {"timezone", "Europe/Berlin"}}
                                                 .dump(),
                                             "", "", keyHeaders(publicKey))
                                     .body);
  device.dbID = setup["data"]["dbID"];
  return device;
}

// Processor time of this process, in seconds.
double processorSeconds() {
  timespec ts{};
  // This clock sums the time of the process's threads and stands still while they sleep or wait. A
  // reading of 2 s and 500000000 ns becomes 2.5.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One usage report of the Mac as Wardend sends it, and its proof when signed.
struct Report {
  // Kept as finished text, because the proof is made over exactly these bytes, and so that
  // building the JSON stays outside the timed part.
  std::string body;
  tg::service::ProofHeaders proof;
};

// The service's processor time for the reports from `begin` to `end`, in-process (no TLS), added
// to `seconds`; false when one of them was not answered with a verdict.
bool timeReports(tg::service::Service& service, const std::vector<Report>& reports,
                 std::size_t begin, std::size_t end, double& seconds) {
  const std::string path(tep::kPCMonitorInfo);
  // The clock is read once before and once after the block, not around each report, so its own
  // cost and resolution hardly weigh on the result.
  const double start = processorSeconds();
  for (std::size_t i = begin; i < end; ++i) {
    const Report& report = reports[i];
    const auto reply = service.handle("POST", path, report.body, "", "", report.proof);
    // Status 200 alone does not count as success; the body must also hold the verdict's field. The
    // search runs for each kind of report alike, so it cancels out of the differences.
    if (reply.status != 200 || reply.body.find("\"validateScreenTime\"") == std::string::npos) {
      std::fprintf(stderr, "report refused: %d %s\n", reply.status, reply.body.c_str());
      return false;
    }
  }
  // Reached when the whole block was answered; a refused report leaves the sum as it was.
  seconds += processorSeconds() - start;
  return true;
}

// The processor time per report of each kind. The kinds take turns in blocks, each kind first
// in every other block: the database grows with every report, and a kind measured after the
// others would pay for their rows.
bool timeKinds(tg::service::Service& service, const std::vector<std::vector<Report>*>& kinds,
               std::vector<double>& secondsPerReport) {
  constexpr std::size_t kBlock = 100;
  // The first kind sets the length for the others, which must hold at least as many reports, since
  // timeReports indexes them without a check.
  const std::size_t count = kinds.front()->size();
  std::vector<double> seconds(kinds.size(), 0.0);
  for (std::size_t begin = 0, block = 0; begin < count; begin += kBlock, ++block) {
    // The last block may be short: 250 reports run as 0 to 100, 100 to 200 and 200 to 250.
    const std::size_t end = std::min(count, begin + kBlock);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      // Rotates the order by one place per block. With three kinds, block 0 runs 0, 1, 2, block 1
      // runs 1, 2, 0 and block 2 runs 2, 0, 1, so each goes first in every third block. Within a
      // kind the reports still go out in ascending order, which the numbered session proofs rely
      // on for their sequence.
      const std::size_t kind = (k + block) % kinds.size();
      if (!timeReports(service, *kinds[kind], begin, end, seconds[kind])) return false;
    }
  }
  secondsPerReport.clear();
  for (const double s : seconds) secondsPerReport.push_back(s / static_cast<double>(count));
  return true;
}

// What a signature costs: reports of a Mac without a key against reports of a Mac with one.
// Every signed report differs from the others in its time or body, as Wardend's do, so none is
// a replay.
bool measureSignatures(tg::service::Service& service, const tg::service::ServiceClock& clock,
                       long count, double httpsSecondsPerReport) {
  auto key = tg::testing::TestDeviceKey::generate();
  if (!key) return false;
  const Device plain = addDevice(service, 1000);
  const Device keyed = addDevice(service, 1001, key->publicKeyHex());
  const std::string path(tep::kPCMonitorInfo);
  // Both clocks are read once, and the loops below derive their times from these two values:
  // lastUsed from the scaled clock, the proof's time from the unscaled one.
  const std::int64_t now = clock.now();
  const std::int64_t unscaled = clock.unscaledNow();
  std::vector<Report> unsignedReports;
  std::vector<Report> signedReports;
  double signing = 0;
  for (long i = 0; i < count; ++i) {
    // Steps back by one every 500 reports, just when the proof times below start over. Report 0
    // and report 500 share a proof time, but their bodies say now and now - 1.
    const std::int64_t lastUsed = now - i / 500;
    unsignedReports.push_back(
        {json{{"userId", plain.userId}, {"dbID", plain.dbID}, {"lastUsed", lastUsed}}.dump(), {}});
    Report r{json{{"userId", keyed.userId}, {"dbID", keyed.dbID}, {"lastUsed", lastUsed}}.dump(),
             {}};
    // Runs through 500 values, from unscaled - 250 to unscaled + 249, so the times stay close to
    // the clock however many reports are made.
    const std::int64_t time = unscaled - 250 + i % 500;
    // Just the call to sign lies between the two readings; building the JSON and turning the time
    // into text are left out.
    const double before = processorSeconds();
    r.proof.signature = key->sign("POST", path, time, r.body);
    signing += processorSeconds() - before;
    // Must be the same number that was signed, since the check reads it back from this text.
    r.proof.time = std::to_string(time);
    signedReports.push_back(std::move(r));
  }
  // Holds the starting reading until the loop is done, then the mean per check. The signatures are
  // checked directly and not through the service, so the service has not yet seen these reports
  // when timeKinds sends them.
  double verifying = processorSeconds();
  for (const Report& r : signedReports) {
    if (!tg::verifyRequestSignature(key->publicKeyHex(), r.proof.signature, "POST", path,
                                    std::stoll(r.proof.time), r.body)) {
      return false;
    }
  }
  verifying = (processorSeconds() - verifying) / static_cast<double>(count);
  // Wardend's reports: one signed request opens a session, the others are proven within it.
  const Device sessionMac = addDevice(service, 1002, key->publicKeyHex());
  // The opener is an ordinary report with a valid signature that also asks for a session. It goes
  // out before the timed blocks, so its cost is not part of the session figure.
  Report opener{
      json{{"userId", sessionMac.userId}, {"dbID", sessionMac.dbID}, {"lastUsed", now}}.dump(), {}};
  opener.proof.time = std::to_string(unscaled);
  opener.proof.signature = key->sign("POST", path, unscaled, opener.body);
  opener.proof.session = std::string(tg::kSessionRequest);
  const auto opened = service.handle("POST", path, opener.body, "", "", opener.proof);
  // The service's offer comes back in a reply header, and the device key is needed to turn it into
  // a session. Without a usable offer there is nothing to prove the later reports with.
  std::optional<tg::ProofSession> session =
      key->joinSession(opened.header(std::string(tg::kSessionOfferHeader)));
  if (!session) {
    std::fprintf(stderr, "no session offered: %d %s\n", opened.status, opened.body.c_str());
    return false;
  }
  std::vector<Report> sessionReports;
  double proving = 0;
  for (long i = 0; i < count; ++i) {
    Report r{
        json{{"userId", sessionMac.userId}, {"dbID", sessionMac.dbID}, {"lastUsed", now - i / 500}}
            .dump(),
        {}};
    const std::int64_t time = unscaled - 250 + i % 500;
    // Numbers start at 1 and rise with the index, the order in which timeKinds sends the reports.
    // The number is part of what is proven, so the header below has to name the same one.
    const auto number = static_cast<std::uint64_t>(i + 1);
    const double before = processorSeconds();
    r.proof.sessionProof = tg::sessionProof(*session, number, "POST", path, time, r.body);
    proving += processorSeconds() - before;
    r.proof.time = std::to_string(time);
    // The session's name, a space and the number: the first report ends in 1, the second in 2.
    r.proof.session = session->name + " " + std::to_string(number);
    sessionReports.push_back(std::move(r));
  }

  double checking = processorSeconds();
  for (long i = 0; i < count; ++i) {
    const Report& r = sessionReports[static_cast<std::size_t>(i)];
    // Works out the number from the index again and checks outside the service, so no session
    // number is used up there before the timed run.
    if (!tg::verifySessionProof(*session, r.proof.sessionProof, static_cast<std::uint64_t>(i + 1),
                                "POST", path, std::stoll(r.proof.time), r.body)) {
      return false;
    }
  }
  checking = (processorSeconds() - checking) / static_cast<double>(count);

  std::vector<double> perReport;
  // The order of this list fixes the meaning of perReport: 0 is without a key, 1 signed, 2 within
  // a session.
  if (!timeKinds(service, {&unsignedReports, &signedReports, &sessionReports}, perReport)) {
    return false;
  }
  const double plainSeconds = perReport[0];
  const double signedSeconds = perReport[1];
  const double sessionSeconds = perReport[2];
  // A difference of two measured means, so it holds whatever else the service does for a proven
  // report besides the check, and noise can move it, even below zero in a short run.
  const double signedOverhead = signedSeconds - plainSeconds;
  const double sessionOverhead = sessionSeconds - plainSeconds;
  std::printf("report without a bound key:  %.1f us of processor time\n", plainSeconds * 1e6);
  std::printf("report signed:               %.1f us (signature check and replay record)\n",
              signedSeconds * 1e6);
  std::printf("report proven in a session:  %.1f us (keyed hash and its number)\n",
              sessionSeconds * 1e6);
  // With 50 us for a plain report and 53 us for one in a session this prints 3.0 us and 6.0 %. The
  // target is printed for the reader and does not affect the exit status.
  std::printf(
      "cost of the proof per report as Wardend sends them (in a session): %.1f us, "
      "%.1f %% of a report (target below 10 %%)\n",
      sessionOverhead * 1e6, 100.0 * sessionOverhead / plainSeconds);
  std::printf("cost of a signed request (once a session, and Wardkeep's): %.1f us, %.1f %%\n",
              signedOverhead * 1e6, 100.0 * signedOverhead / plainSeconds);
  // Sets the same in-process differences against the larger cost of a whole HTTPS exchange: 3 us
  // on top of 200 us is 1.5 %.
  std::printf(
      "over HTTPS a report takes     %.1f us of processor time (client and service): "
      "a session's proof adds %.1f %%, a signature %.1f %%\n",
      httpsSecondsPerReport * 1e6, 100.0 * sessionOverhead / httpsSecondsPerReport,
      100.0 * signedOverhead / httpsSecondsPerReport);
  std::printf("of it the check of the signature alone: %.1f us, of a session's proof: %.1f us\n",
              verifying * 1e6, checking * 1e6);
  std::printf("on the Mac: %.1f us to sign a request, %.1f us to prove one in a session\n",
              signing / static_cast<double>(count) * 1e6,
              proving / static_cast<double>(count) * 1e6);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long reports = 20000;
  int connections = 1;
  long signedReports = 2000;
  // Options are read in pairs of name and value. An unknown name is passed over with its value,
  // and a last argument without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--reports") reports = std::stol(argv[i + 1]);
    if (option == "--connections") connections = std::stoi(argv[i + 1]);
    if (option == "--signed") signedReports = std::stol(argv[i + 1]);
  }
  if (reports < 1 || connections < 1 || signedReports < 1) {
    std::fprintf(stderr,
                 "usage: tgservice_usage_bench [--reports N] [--connections K] [--signed N]\n");
    return 2;
  }
  if (!tg::service::initSecrets()) return 1;

  std::random_device random;
  // The random number keeps the databases of separate runs apart.
  const auto folder =
      std::filesystem::temp_directory_path() / ("tgservice-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  // Declared outside the block so that it outlives it: the server, the service and the database
  // are destroyed at the closing brace, in that order, before the folder is removed.
  int status = 0;
  {
    const tg::testing::ThrowawayCertificate certificate;
    tg::service::SqliteDatabase db((folder / "bench.db").string());
    tg::service::ScaledClock clock(1.0);
    tg::service::ServiceOptions options;
    tg::service::Service service(db, clock, options);
    std::atomic<long> logged{0};
    // The log callback counts messages without printing them, so no console output falls into the
    // timed run.
    tg::service::HttpsServer server(service, certificate.certFile(), certificate.keyFile(),
                                    [&logged](const std::string&) { ++logged; });
    // Port 0 lets the system pick a free one; the clients connect to the port returned here.
    const int port = server.bind("127.0.0.1", 0);
    if (!server.valid() || port < 0) return 1;
    // listen blocks while the server runs, so it gets its own thread, and the wait below keeps the
    // clients from connecting too early.
    std::thread serving([&server] { server.listen(); });
    server.waitUntilRunning();

    std::vector<Device> devices;
    // Registered in-process before the clocks start, so account set-up is not measured. The client
    // threads later just read this vector.
    for (int c = 0; c < connections; ++c) devices.push_back(addDevice(service, c));

    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    // Whole division: 20000 reports over 3 connections are 6666 each, 19998 in all. The later sums
    // therefore use perConnection * connections and not reports.
    const long perConnection = reports / connections;
    const double processorAtStart = processorSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // is shared by reference and outlives them, as they are joined below.
      clients.emplace_back([&, c] {
        httplib::SSLClient client("127.0.0.1", port);
        // The throwaway certificate is its own trust anchor here, so verification can stay on and
        // its cost is part of the handshake.
        client.set_ca_cert_path(certificate.certFile());
        client.enable_server_certificate_verification(true);
        client.set_keep_alive(true);
        // Turns off Nagle's algorithm, which could hold back small writes and add waiting time to
        // each exchange.
        client.set_tcp_nodelay(true);
        for (long i = 0; i < perConnection; ++i) {
          const json report{
              {"userId", devices[c].userId}, {"dbID", devices[c].dbID}, {"lastUsed", clock.now()}};
          const auto result =
              client.Post(std::string(tep::kPCMonitorInfo), report.dump(), "application/json");
          // A result without a response tests false, so it has to be tested before its status is
          // read.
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
    // Clients and server share this process, so the figure covers both ends of the connection.
    const double httpsProcessor =
        (processorSeconds() - processorAtStart) / static_cast<double>(perConnection * connections);
    // Makes listen return so that the thread can be joined. It also comes before
    // measureSignatures, whose processor clock would otherwise count the server's threads too.
    server.stop();
    serving.join();

    std::printf("usage reports: %ld answered, %ld failed, %d connection(s), %.3f s\n",
                answered.load(), failed.load(), connections, seconds);
    std::printf("reports per second: %.0f\n", static_cast<double>(answered.load()) / seconds);
    status = failed.load() == 0 && answered.load() == perConnection * connections ? 0 : 1;
    // Runs even if some HTTPS reports failed, and on the same service, whose database already
    // holds the rows of the run above.
    if (!measureSignatures(service, clock, signedReports, httpsProcessor)) status = 1;
  }
  std::error_code ignored;
  // With an error code the call reports a failure instead of throwing, so a folder that cannot be
  // removed does not change the exit status.
  std::filesystem::remove_all(folder, ignored);
  return status;
}
