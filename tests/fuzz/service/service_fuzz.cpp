// Any request the service can be sent answers with a reply: no crash, no exception, no undefined
// behaviour, a status code of HTTP's range. The input is cut into the request's parts at its
// first three line feeds: method, path, Authorization header, then the body. One service over
// a temporary SQLite file serves every input, so the requests build on each other as a client's
// would.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "service/service.h"
#include "service/service_clock.h"
#include "service/sqlite_db.h"

namespace {

namespace fs = std::filesystem;

// 2024-03-04 09:00:00 UTC; the clock stands still, so no input depends on the machine's time.
constexpr std::int64_t kStartTime = 1709542800;

// The database, clock and service of one run of the target, and the folder of the database.
struct World {
  fs::path folder;
  std::unique_ptr<tg::service::SqliteDatabase> db;
  tg::service::ManualClock clock{kStartTime};
  std::unique_ptr<tg::service::Service> service;

  ~World() {
    service.reset();
    db.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Builds the service as tgservice does, on a fresh database; the one place that knows how.
std::unique_ptr<World> makeWorld() {
  auto world = std::make_unique<World>();
  std::string pattern = (fs::temp_directory_path() / "tgservice-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr || !tg::service::initSecrets()) std::abort();
  world->folder = pattern;
  world->db =
      std::make_unique<tg::service::SqliteDatabase>((world->folder / "service.db").string());
  world->service = std::make_unique<tg::service::Service>(*world->db, world->clock,
                                                          tg::service::ServiceOptions{});
  return world;
}

// The text up to the next line feed (all of it when there is none); the rest stays in `text`.
std::string_view nextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<World> world = makeWorld();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view method = nextLine(input);
  const std::string_view path = nextLine(input);
  const std::string_view authorization = nextLine(input);
  const std::string_view body = input;
  // The transport asks these before it reads a body; they must hold for any request line too.
  (void)world->service->bodyLimit(method, path);
  (void)world->service->refuseBeforeBody(method, path, authorization);
  const tg::service::Reply reply =
      world->service->handle(method, path, body, authorization, "192.0.2.1");
  if (reply.status < 100 || reply.status > 599) std::abort();
  world->clock.advance(1);
  return 0;
}
