/*
 * Builds a private PostgreSQL cluster in a fresh temporary folder and hands out connection URLs to
 * new databases in it. The constructor finds the server programs, makes the folder, picks the user
 * to run as, clears abandoned clusters, then runs initdb and starts the server; a failed step
 * leaves a reason and returns early. Each initdb or pg_ctl call goes through one spawning helper,
 * which needs the program path, the folder and the user choice set first. The destructor stops a
 * running server before deleting the folder.
 */
#include "service/testing/throwaway_postgres.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <system_error>

// POSIX leaves this declaration to the program; the spawned commands get this process's
// environment through it.
extern char** environ;

namespace tg::service::testing {

namespace fs = std::filesystem;

namespace {

// The newest PostgreSQL server programs Debian installed.
fs::path serverPrograms() {
  fs::path best;
  std::error_code error;
  // With the error code, a missing directory gives an empty loop instead of an exception, so the
  // result is an empty path.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") &&
        (best.empty() ||
         entry.path().filename().string() > best.parent_path().filename().string())) {
      best = bin;
    }
  }
  return best;
}

std::string tail(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the last 600 bytes: a 1000-byte log is cut to start at byte 400. A file that cannot be
  // opened gives an empty string.
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

// The process that made the folder, as it wrote it down; 0 when unknown.
pid_t maker(const fs::path& folder) {
  std::ifstream in(folder / "maker");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

void ThrowawayPostgres::endLeftovers() {
  // A test process that crashed left its cluster running: end those whose maker is gone.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tg-postgres-", 0) != 0 || entry.path() == folder_) continue;
    const pid_t pid = maker(entry.path());
    // Signal 0 only tests whether the process exists. A folder is cleared only on ESRCH; EPERM
    // means the process lives under another user, and an unreadable maker file proves nothing, so
    // both are left alone.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (fs::exists(entry.path() / "data" / "postmaster.pid")) {
      run("pg_ctl", {"-D", (entry.path() / "data").string(), "-m", "immediate", "-w", "stop"});
    }
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

ThrowawayPostgres& ThrowawayPostgres::shared() {
  static ThrowawayPostgres cluster;
  return cluster;
}

ThrowawayPostgres::ThrowawayPostgres() {
  bin_ = serverPrograms();
  if (bin_.empty()) {
    reason_ = "PostgreSQL's server programs are not installed (/usr/lib/postgresql/*/bin)";
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "tg-postgres-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    reason_ = "no temporary folder";
    return;
  }
  folder_ = pattern;
  std::ofstream(folder_ / "maker") << ::getpid() << "\n";
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    // mkdtemp gives access to the owner only, so the postgres user must own the folder to work in
    // it.
    if (user == nullptr || ::chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      reason_ = "running as root, and there is no \"postgres\" user to run PostgreSQL as";
      return;
    }
    asPostgresUser_ = true;
  }
  // Must follow the choice of folder and user: the sweep skips this object's own folder, and its
  // pg_ctl calls log there and run as that user.
  endLeftovers();
  if (run("initdb", {"-D", (folder_ / "data").string(), "-U", "tg", "-A", "trust", "-E", "UTF8",
                     "--locale=C", "--no-sync"}) != 0) {
    reason_ = "initdb failed: " + tail(folder_ / "log");
    return;
  }
  running_ = start();
  if (!running_) reason_ = "the server did not start: " + tail(folder_ / "log");
}

ThrowawayPostgres::~ThrowawayPostgres() {
  // Immediate mode skips the clean shutdown, which is no loss as the data is deleted next.
  if (running_) run("pg_ctl", {"-D", (folder_ / "data").string(), "-m", "immediate", "-w", "stop"});
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

int ThrowawayPostgres::run(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  if (asPostgresUser_) argv = {"runuser", "-u", "postgres", "--"};
  argv.push_back((bin_ / program).string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // Pointers are taken only once argv is complete, since a later insertion could move the strings.
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (folder_ / "commands.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error copies descriptor 1, so this must come after the log is opened on it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal gives -1, like one that could not be spawned, so only 0 means
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ThrowawayPostgres::start() {
  // Durability does not matter for a throwaway cluster; speed does.
  const std::string options = "-k " + folder_.string() +
                              " -c listen_addresses= -c fsync=off -c synchronous_commit=off"
                              " -c full_page_writes=off -c max_connections=200"
                              " -c shared_buffers=32MB";
  // The options travel as one argument, which pg_ctl passes on to the server. The empty
  // listen_addresses turns TCP off, and -w waits for startup to finish.
  running_ = run("pg_ctl", {"-D", (folder_ / "data").string(), "-l", (folder_ / "log").string(),
                            "-o", options, "-w", "start"}) == 0;
  return running_;
}

int ThrowawayPostgres::serverPid() const {
  if (!running_) return 0;
  // The first line of postmaster.pid is the server's process id.
  std::ifstream file(folder_ / "data" / "postmaster.pid");
  int pid = 0;
  return file >> pid ? pid : 0;
}

bool ThrowawayPostgres::stop() {
  running_ = !(run("pg_ctl", {"-D", (folder_ / "data").string(), "-m", "fast", "-w", "stop"}) == 0);
  return !running_;
}

std::string ThrowawayPostgres::url(const std::string& database) const {
  // No host stands before the path; the host parameter is a directory, which libpq takes as the
  // place of the Unix socket.
  return "postgresql:///" + database + "?host=" + folder_.string() + "&user=tg";
}

std::string ThrowawayPostgres::createDatabase() {
  if (!running_) return {};
  // The counter rises even if creation fails, so names run tg1, tg2 and are not reused by this
  // object.
  const std::string name = "tg" + std::to_string(++databases_);
  PGconn* conn = PQconnectdb(url("postgres").c_str());
  bool made = false;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    made = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
  }
  // Needed after a failed connection too, as libpq still allocates the object.
  PQfinish(conn);
  return made ? url(name) : std::string();
}

}  // namespace tg::service::testing
