// tgservice over HTTPS: an asynchronous server (Boost.Beast on Boost.Asio with OpenSSL) in front
// of Service. A few I/O threads serve every connection; the endpoints run on a small pool of
// worker threads, so a slow handler (a password hash) never holds up the connections. Clients
// that are slow or idle are bounded by deadlines, the number of connections by a cap. One line per
// request goes to the log sink: method, path, status and outcome, never a body, password or
// token.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "service/service.h"

namespace tg::service {

struct TransportOptions {
  // From accepting a connection (or the first byte of a further request on a kept connection)
  // to the end of the request's header lines, TLS handshake included.
  std::chrono::milliseconds headerTimeout{10000};
  // For reading a request's body and for writing an answer.
  std::chrono::milliseconds bodyTimeout{30000};
  // How long a kept connection may wait for its next request. Macs report every few seconds;
  // reports up to 60 seconds apart still count as continuous use, so a Mac that takes that long
  // keeps its connection: the deadline lies beyond that gap and a slow request's time, never on
  // it, where the close would cross the Mac's next report.
  std::chrono::milliseconds idleTimeout{75000};
  // Connections served at once; beyond it a connection is answered 503 and closed.
  std::size_t maxConnections = 10000;
  // Connections served at once from one network address (for IPv6 one /64 network) that have
  // not proved whose they are; beyond it a connection from there is answered 503 and closed, and
  // the other addresses are served. A home's Macs and its parent share one address with a child
  // that can hold many connections, so a connection that proves itself a Mac's (by its device
  // key) or a parent's (by a parent API token) no longer counts, and beyond the share such a
  // request is still served, as are the parent page's files and the parent's login (each
  // answered, then the connection closed); see Service::beyondShare.
  std::size_t maxConnectionsPerAddress = 500;
  // From accepting a connection to the first bytes of its TLS handshake (the client's hello), for
  // a connection that waits beside the places for waiting (its network holds its share) or while
  // three quarters of them are held: it is closed then. One that holds a place while there is
  // room waits on, within headerTimeout. So a silent connection never keeps a place that another
  // needs for longer than this, and a slow client in a storm is not dropped while there is room.
  std::chrono::milliseconds helloTimeout{1000};
  // Connections waiting for the first bytes of their handshake, and TLS handshakes under way,
  // at once. A connection is accepted only while one more of each can start, so that in a storm
  // of new connections each waits and shakes hands as soon as it is accepted (its deadlines
  // start then) and the others wait in the listen backlog, where no deadline runs. A waiting
  // connection costs almost nothing, so far more of them are let in than handshakes run.
  // One address group (an IPv4 /24 network, an IPv6 /64 network: what one client can easily
  // hold addresses in) may hold at most the per-address share of either kind of place: its
  // further connections wait and shake hands beside them, under the same deadlines, so that
  // clients that never finish their handshake cannot hold the door shut for everyone else.
  std::size_t maxWaitingHandshakes = 4096;
  std::size_t maxWaitingHandshakesPerAddress = 256;
  std::size_t maxHandshakes = 512;
  std::size_t maxHandshakesPerAddress = 16;
  std::size_t maxHeaderBytes = 16 * 1024;  // request line and header lines together
  std::size_t maxHeaderFields = 100;
  int ioThreads = 2;
  int workerThreads = 4;
  // Password logins and registrations run on threads of their own, at a lower CPU priority,
  // so that a flood of them never holds up a Mac's report. Beyond maxPasswordQueue waiting
  // ones a further one is answered 503.
  int passwordThreads = 2;
  std::size_t maxPasswordQueue = 64;
  // Of those places, the last ones are kept for browsers and setup applications that hold a
  // device cookie for the account they log in to: a flood of logins never keeps the parent out.
  std::size_t reservedPasswordPlaces = 16;
  // Before the queue, and without a store or a hash: a sender without the account's device
  // cookie has at most this many password requests waiting or under way from its network
  // address, and for one account; a further one is answered 429 at once.
  std::size_t maxPasswordQueuePerAddress = 4;
  std::size_t maxPasswordQueuePerAccount = 4;
};

// What connections and logins are counted by: the address itself, or for IPv6 its /64
// network (one host's share).
[[nodiscard]] std::string addressGroup(const boost::asio::ip::address& address);
// What places for handshakes are shared by: the IPv4 address's /24 network, the IPv6
// address's /64 network.
[[nodiscard]] std::string handshakeGroup(const boost::asio::ip::address& address);

// Raises the process's soft limit of open files to its hard limit; returns the soft limit in
// force afterwards (0 when it cannot be read, or when there is none).
std::size_t raiseOpenFileLimit();
// The most connections (maxConnections) whose descriptors, with those of the connections still
// answered 503 beyond them and `reserved` for the rest of the process (database, listening
// socket, standard streams), fit into fileLimit descriptors.
[[nodiscard]] std::size_t connectionsWithin(std::size_t fileLimit, std::size_t reserved);

class HttpsServer {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // certFile and keyFile: PEM files of the server's certificate chain and private key.
  HttpsServer(Service& service, const std::string& certFile, const std::string& keyFile,
              LogSink log, TransportOptions transport = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when the certificate or key could not be loaded.
  [[nodiscard]] bool valid() const;
  // Binds to host and port (0: any free port) with the largest listen backlog the system grants;
  // returns the port, or -1.
  [[nodiscard]] int bind(const std::string& host, int port);
  // Serves until stop() (once); false when it could not serve.
  bool listen();
  // Stops accepting, closes connections that wait for a request, lets requests under way be
  // answered, and makes listen() return once they are. Safe from any thread, also a signal
  // waiter's.
  void stop();
  // True while listen() serves.
  [[nodiscard]] bool running() const;
  // Blocks until the server accepts connections (after bind, with listen running elsewhere).
  void waitUntilRunning() const;
  // Connections open at this moment.
  [[nodiscard]] std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tg::service
