// The public App Store search service as the simulated Mac's programs reach it: /search by name
// and /lookup by bundle identifier over HTTPS, answered from a catalog in the text form of the
// real service (a real answer with the catalog's values put in).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace tg::sim {

struct AppStoreEntry {
  std::string trackName;
  std::string bundleId;
  std::string genre;  // the primary genre ("Games", "Productivity")
};

// The answer the real service gives for these results, in its own text form: every member
// separated by ", ", "resultCount" followed by a line break. No results: the empty answer.
[[nodiscard]] std::string appStoreAnswer(const std::vector<AppStoreEntry>& results);

// What the service finds for a request: `lookup` by bundle identifier, exactly; `search` by a
// term the application's name contains (letters compared without case), at most `limit`
// results (0: no limit). Anything else finds nothing.
[[nodiscard]] std::vector<AppStoreEntry> appStoreFind(
    const std::vector<AppStoreEntry>& catalog, const std::string& endpoint,
    const std::map<std::string, std::string>& parameters);

// The service on 127.0.0.1 over HTTPS, answering GET and POST as the real one does.
class AppStoreStandIn {
 public:
  AppStoreStandIn(std::vector<AppStoreEntry> catalog, const std::string& certFile,
                  const std::string& keyFile);
  ~AppStoreStandIn();
  AppStoreStandIn(const AppStoreStandIn&) = delete;
  AppStoreStandIn& operator=(const AppStoreStandIn&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] std::string url() const;
  // Every request so far, oldest first: "lookup bundleId=ID" or "search term=NAME".
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  std::vector<AppStoreEntry> catalog_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace tg::sim
