// A PostgreSQL cluster of the tests' own: initdb and pg_ctl from Debian's packages in a new
// temporary folder, reached only through a Unix socket in that folder, ended and removed with
// the object. PostgreSQL refuses to run as root: as root the cluster runs as the "postgres"
// user (through runuser), otherwise as the current user.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tg::service::testing {

class ThrowawayPostgres {
 public:
  ThrowawayPostgres();
  ~ThrowawayPostgres();
  ThrowawayPostgres(const ThrowawayPostgres&) = delete;
  ThrowawayPostgres& operator=(const ThrowawayPostgres&) = delete;

  // The one cluster of this test process, started on first use.
  static ThrowawayPostgres& shared();

  // False when no cluster could be started; reason() says why.
  [[nodiscard]] bool running() const { return running_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }

  // A new empty database; its URL ("postgresql:///name?host=...&user=tg"), or empty on failure.
  [[nodiscard]] std::string createDatabase();
  [[nodiscard]] std::string url(const std::string& database) const;

  // The server's main process (its backends are its children), or 0 when it is not running.
  [[nodiscard]] int serverPid() const;

  // Stops the server (fast: connections are ended) and starts it again, for tests of a
  // database that goes away.
  bool stop();
  bool start();

 private:
  // Runs the PostgreSQL program with the arguments as the cluster's user; its output goes to
  // the log. The exit status.
  int run(const std::string& program, const std::vector<std::string>& arguments);
  // Ends and removes the clusters of test processes that ended without ending them.
  void endLeftovers();

  std::filesystem::path folder_;
  std::filesystem::path bin_;
  bool asPostgresUser_ = false;
  bool running_ = false;
  std::string reason_;
  int databases_ = 0;
};

}  // namespace tg::service::testing
