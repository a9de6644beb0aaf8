#include "service/https_server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/request_signature.h"
#include "service/replies.h"
#include "service/tls_stream.h"

namespace tg::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The text as a printable line: other bytes become '?', and long texts are cut.
std::string printableText(std::string_view path) {
  std::string out;
  for (const char c : path.substr(0, 200)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (path.size() > 200) out += "...";
  return out;
}

// The path as a printable line. The token of an e-mail's link (the part after "/mail/<what>/")
// is a secret and shows as "*".
std::string printablePath(std::string_view path) {
  if (path.starts_with("/mail/")) {
    const auto token = path.find('/', 6);
    if (token != std::string_view::npos) {
      const auto after = path.find('/', token + 1);
      return printableText(path.substr(0, token + 1)) + "*" +
             (after == std::string_view::npos ? "" : printableText(path.substr(after)));
    }
  }
  return printableText(path);
}

// True when the Transfer-Encoding fields name exactly one coding, "chunked".
bool onlyChunked(const http::request_header<>& request) {
  int codings = 0;
  bool chunked = false;
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (true) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) {
        ++codings;
        chunked = beast::iequals(item, "chunked");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings == 1 && chunked;
}

// Watches a request's bytes from its start for a header line folded onto the next (obs-fold: a
// line that begins with a space or tab). The parser would join it to the line before, where a
// proxy in front may not: a folded Transfer-Encoding would frame the body differently for the
// two, and a request could hide in it. The scan ends at the blank line after the header lines;
// it sees each byte once, however the bytes arrive.
class FoldedLines {
 public:
  void scan(asio::const_buffer bytes) {
    const auto* data = static_cast<const char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size() && !ended_ && !found_; ++i) {
      const char c = data[i];
      if (lineStart_) {
        lineStart_ = false;
        // Blank lines before the request line are skipped, as the parser may; after it, the
        // blank line ends the header.
        if (c == '\r') {
          blank_ = true;
          continue;
        }
        if ((c == ' ' || c == '\t') && seenLine_) found_ = true;
        seenLine_ = true;
      }
      if (c == '\n') {
        if (blank_ && seenLine_) ended_ = true;
        lineStart_ = true;
        blank_ = false;
      } else if (c != '\r') {
        blank_ = false;
      }
    }
  }
  [[nodiscard]] bool found() const { return found_; }

 private:
  bool lineStart_ = true;
  bool blank_ = false;     // the line so far is only its carriage return
  bool seenLine_ = false;  // a line with content (the request line) has been seen
  bool ended_ = false;
  bool found_ = false;
};

// Password hashes take a core each for a while: the threads that compute them yield to the
// others, which answer the Macs. (Linux sets the priority of each thread by its id.)
void lowerThreadPriority() {
#ifdef __linux__
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

// Connections beyond the cap that are still answered 503; past these they are closed at once.
std::size_t refusalRoom(std::size_t maxConnections) {
  return maxConnections / 10 + 64;
}

}  // namespace

std::string addressGroup(const asio::ip::address& address) {
  if (!address.is_v6()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string handshakeGroup(const asio::ip::address& address) {
  std::optional<asio::ip::address_v4> v4;
  if (address.is_v4()) v4 = address.to_v4();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (!v4) return addressGroup(address);
  auto bytes = v4->to_bytes();
  bytes[3] = 0;
  return asio::ip::address_v4(bytes).to_string() + "/24";
}

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Where the hard limit is "unlimited" the system takes a number only: try large ones.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
      for (rlim_t tried = rlim_t{1} << 20; tried > limit.rlim_cur; tried /= 2) {
        raised.rlim_cur = tried;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) break;
      }
    }
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connectionsWithin(std::size_t fileLimit, std::size_t reserved) {
  // maxConnections + refusalRoom(maxConnections) + reserved <= fileLimit.
  const std::size_t fixed = reserved + refusalRoom(0);
  if (fileLimit <= fixed + 1) return 1;
  return std::max<std::size_t>(1, (fileLimit - fixed) * 10 / 11);
}

class Session;

// Places of one kind for connections on their way in (waiting for a handshake's first bytes, or
// shaking hands): a limit for all, a share for each address group. Guarded by the server's
// groupsMutex, but for `held`, which the acceptor reads without it.
struct Places {
  Places(std::size_t all, std::size_t share)
      : limit(std::max<std::size_t>(1, all)), perGroup(share) {}
  // Takes a place for the group; false when the group holds its share (the connection goes on
  // beside the places).
  bool take(const std::string& group) {
    std::size_t& ofGroup = byGroup[group];
    if (ofGroup >= perGroup) {
      if (ofGroup == 0) byGroup.erase(group);
      return false;
    }
    ++ofGroup;
    held.fetch_add(1);
    return true;
  }
  void give(const std::string& group) {
    const auto found = byGroup.find(group);
    if (found != byGroup.end() && --found->second == 0) byGroup.erase(found);
    held.fetch_sub(1);
  }
  [[nodiscard]] bool full() const { return held.load() >= limit; }

  std::size_t limit;
  std::size_t perGroup;
  std::atomic<std::size_t> held{0};
  std::unordered_map<std::string, std::size_t> byGroup;
};

struct HttpsServer::Impl {
  Impl(Service& s, LogSink sink, TransportOptions options)
      : service(s),
        log(std::move(sink)),
        limits(options),
        io(options.ioThreads),
        tls(ssl::context::tls_server),
        acceptor(asio::make_strand(io)),
        retry(acceptor.get_executor()),
        workers(static_cast<std::size_t>(std::max(1, options.workerThreads))),
        passwordWorkers(static_cast<std::size_t>(std::max(1, options.passwordThreads))),
        waitingPlaces(options.maxWaitingHandshakes, options.maxWaitingHandshakesPerAddress),
        handshakePlaces(options.maxHandshakes, options.maxHandshakesPerAddress) {}

  void accept();
  void closeIdle();
  // Counts a connection from the address group; returns how many there were before it. Only
  // connections that have not proved whose they are count: see Session::answer.
  std::size_t addFrom(const std::string& group);
  void removeFrom(const std::string& group);
  // Takes a place of the kind for the address group; false when the group holds its share.
  bool takePlace(Places& places, const std::string& group);
  // Gives the place back, and accepts again if accepting waited for one.
  void givePlace(Places& places, const std::string& group);
  // A place in the password queue for the sender from the address group, or why there is none.
  enum class PasswordPlace { Taken, QueueFull, TooMany };
  PasswordPlace enterPasswordQueue(const std::string& client,
                                   const Service::PasswordSender& sender);
  void leavePasswordQueue(const std::string& client, const Service::PasswordSender& sender);
  // Three quarters of the places for waiting are held: connections that wait longer than
  // helloTimeout give theirs up.
  [[nodiscard]] bool waitingPlacesShort() const {
    return waitingPlaces.held.load() * 4 >= waitingPlaces.limit * 3;
  }
  // Every place of one kind is held: the next connection waits in the backlog.
  [[nodiscard]] bool placesFull() const { return waitingPlaces.full() || handshakePlaces.full(); }
  void add(Session* session, const std::shared_ptr<Session>& shared);
  void remove(Session* session);

  Service& service;
  LogSink log;
  TransportOptions limits;
  asio::io_context io;
  ssl::context tls;
  bool tlsValid = false;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::steady_clock::time_point nextAcceptReport;  // on the acceptor's strand
  asio::thread_pool workers;
  asio::thread_pool passwordWorkers;
  std::mutex passwordMutex;
  std::size_t passwordQueue = 0;  // password requests waiting or under way
  // Those of senders without the account's device cookie, per address group and per account.
  std::unordered_map<std::string, std::size_t> passwordByAddress;
  std::unordered_map<std::string, std::size_t> passwordByAccount;
  std::atomic<std::size_t> open{0};
  std::mutex groupsMutex;
  std::unordered_map<std::string, std::size_t> groups;  // unproven open connections per group
  Places waitingPlaces;      // connections waiting for their handshake's first bytes
  Places handshakePlaces;    // handshakes under way
  bool acceptWaits = false;  // on the acceptor's strand: every place of a kind is held
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::mutex sessionsMutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

// One connection: TLS handshake, then requests one after another until the client closes, a
// deadline passes or the server stops.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The server outlives its sessions: listen() returns only once every session has ended.
  // client: the address group the connection was counted by (also what logins are limited by).
  // places: the group its places for waiting and shaking hands are shared by.
  // serverFull: beyond the server's connections; beyondShare: beyond its address's share.
  // waiting: the connection holds a place for waiting until its handshake's first bytes come.
  Session(HttpsServer::Impl* server, tcp::socket socket, std::string client, std::string places,
          bool serverFull, bool beyondShare, bool waiting)
      : server_(server),
        stream_(std::move(socket), server_->tls.native_handle()),
        client_(std::move(client)),
        places_(std::move(places)),
        serverFull_(serverFull),
        beyondShare_(beyondShare),
        waiting_(waiting) {}
  ~Session() {
    helloArrived(false);
    handshakeEnded();
    if (!proven_) server_->removeFrom(client_);
    server_->open.fetch_sub(1);
    server_->remove(this);
  }

  void start() {
    server_->add(this, shared_from_this());
    // Nothing is read or computed for the connection until its client speaks.
    stream_.expires_after(server_->limits.headerTimeout);
    awaitHello();
    stream_.async_wait_readable([self = shared_from_this()](beast::error_code ec) {
      self->helloTimer_.cancel();
      self->helloArrived(!ec);
      if (ec) return self->closeSocket();
      self->stream_.async_handshake([self](beast::error_code ec) {
        self->handshakeEnded();
        if (ec) return;
        self->waitForRequest();
      });
    });
  }

  // Closes the connection unless a request is under way (its answer then closes it).
  void stopWhenIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (!self->busy_) self->closeSocket();
    });
  }

 private:
  // Every helloTimeout while the connection waits for its handshake's first bytes: a connection
  // that waits beside the places, or while they run short, is closed; so a silent connection
  // never holds a place someone else needs for longer than that, and a slow client (one whose
  // hello comes late in a storm) keeps its place while there is room.
  void awaitHello() {
    helloTimer_.expires_after(server_->limits.helloTimeout);
    helloTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->helloDone_) return;
      if (!self->waiting_ || self->server_->waitingPlacesShort()) return self->closeSocket();
      self->awaitHello();
    });
  }

  // The wait for the handshake's first bytes is over; when they came (arrived), the handshake
  // takes a place of its own if one is free.
  void helloArrived(bool arrived) {
    helloDone_ = true;
    // The handshake's place is taken before the waiting one is given back, so that accepting
    // never sees both free for a moment.
    if (arrived) admitted_ = server_->takePlace(server_->handshakePlaces, places_);
    if (waiting_) {
      waiting_ = false;
      server_->givePlace(server_->waitingPlaces, places_);
    }
  }

  void handshakeEnded() {
    if (!admitted_) return;
    admitted_ = false;
    server_->givePlace(server_->handshakePlaces, places_);
  }

  void waitForRequest() {
    busy_ = false;
    if (stopping_) return closeSocket();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeaderBytes));
    parser_->body_limit(
        std::numeric_limits<std::uint64_t>::max());  // each endpoint's limit is applied once the
                                                     // path is known
    if (buffer_.size() > 0) return readHeader();
    // An idle kept connection holds no read buffer: it waits for the next request's first bytes
    // and only then takes one.
    buffer_.shrink_to_fit();
    stream_.expires_after(server_->limits.idleTimeout);
    stream_.async_wait_readable([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->closeSocket();
      self->stream_.async_read_some(self->buffer_.prepare(4096),
                                    [self](beast::error_code ec, std::size_t bytes) {
                                      // A client that says goodbye gets one back, which keeps its
                                      // TLS session resumable.
                                      if (ec == asio::error::eof) return self->closeGracefully();
                                      if (ec) return self->closeSocket();
                                      self->buffer_.commit(bytes);
                                      self->readHeader();
                                    });
    });
  }

  void readHeader() {
    stream_.expires_after(server_->limits.headerTimeout);
    folds_ = FoldedLines{};
    folds_.scan(buffer_.data());
    parseHeader();
  }

  // Hands what has arrived to the parser and reads on until the header lines are complete (as
  // http::async_read_header does), each byte seen by the scan for folded lines before the parser
  // takes it.
  void parseHeader() {
    if (folds_.found()) return refuse(400, "bad request: folded header line");
    beast::error_code ec;
    if (buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec && parser_->is_header_done()) return onHeader({});
      if (ec && ec != http::error::need_more) return onHeader(ec);
    }
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec,
                                                                               std::size_t bytes) {
      if (ec == asio::error::eof) {
        if (!self->parser_->got_some()) return self->onHeader(http::error::end_of_stream);
        self->parser_->put_eof(ec);
        return self->onHeader(ec ? ec : beast::error_code(http::error::partial_message));
      }
      if (ec) return self->onHeader(ec);
      self->buffer_.commit(bytes);
      self->folds_.scan(asio::buffer(
          static_cast<const char*>(self->buffer_.data().data()) + self->buffer_.size() - bytes,
          bytes));
      self->parseHeader();
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "request header too large");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated) {
      return closeSocket();
    }
    if (ec) return refuse(400, "bad request: " + ec.message());
    busy_ = true;
    const auto& request = parser_->get();
    method_ = std::string(request.method_string());
    const std::string_view target = request.target();
    path_ = std::string(target.substr(0, target.find('?')));
    authorization_ = std::string(request[http::field::authorization]);
    proof_.time = std::string(request[kRequestTimeHeader]);
    proof_.signature = std::string(request[kRequestSignatureHeader]);
    proof_.deviceKey = std::string(request[kDeviceKeyHeader]);
    proof_.session = std::string(request[kSessionHeader]);
    proof_.sessionProof = std::string(request[kSessionProofHeader]);
    proof_.deviceCookie = cookieValue(request[http::field::cookie], kDeviceCookieName);
    if (serverFull_) return refuse(503, "server busy");
    // Beyond its address's share, a connection is served only what a Mac or a parent sharing the
    // address with others needs: the requests that prove whose they are (the endpoint checks the
    // proof, and refuses as busy one that does not hold), the parent page's files and login.
    provenOnly_ = false;
    if (beyondShare_) {
      switch (Service::beyondShare(method_, path_, authorization_, proof_)) {
        case Service::BeyondShare::Refused:
          return refuse(503, "server busy");
        case Service::BeyondShare::IfProven:
          provenOnly_ = true;
          break;
        case Service::BeyondShare::Answered:
          break;
      }
    }
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
        server_->limits.maxHeaderFields) {
      return refuse(431, "request header too large");
    }
    // A body is either counted or chunked. Any other transfer coding would leave the body's end
    // to a guess that a proxy in front may make differently: a request hidden in it must never
    // run.
    if (request.count(http::field::transfer_encoding) > 0 && !onlyChunked(request)) {
      return refuse(400, "bad request: unsupported transfer encoding");
    }
    const std::size_t limit = server_->service.bodyLimit(method_, path_);
    if (parser_->content_length() && *parser_->content_length() > limit) {
      return refuse(413, "request too large");
    }
    parser_->body_limit(limit);
    if (auto refusal = server_->service.refuseBeforeBody(method_, path_, authorization_)) {
      return answer(std::move(*refusal), false);
    }
    if (parser_->is_done()) return dispatch();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      auto interim =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(server_->limits.bodyTimeout);
      return http::async_write(
          stream_, *interim,
          [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
            if (ec) return self->closeSocket();
            self->readBody();
          });
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(server_->limits.bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit) {
                         return self->refuse(413, "request too large");
                       }
                       if (ec) return self->closeSocket();
                       self->dispatch();
                     });
  }

  // The endpoint runs on a worker thread (password work on one of its own); the answer is written
  // back on this connection's strand.
  void dispatch() {
    const bool password = server_->service.passwordWork(method_, path_);
    Service::PasswordSender sender;
    if (password) {
      sender = server_->service.passwordSender(path_, parser_->get().body(), proof_.deviceCookie);
      switch (server_->enterPasswordQueue(client_, sender)) {
        case HttpsServer::Impl::PasswordPlace::Taken:
          break;
        case HttpsServer::Impl::PasswordPlace::QueueFull:
          return refuse(503, "server busy");
        case HttpsServer::Impl::PasswordPlace::TooMany: {
          busy_ = true;
          Reply reply = failure(429, "too many logins", std::nullopt, shapeOf(path_));
          reply.headers.emplace_back("Retry-After", "1");
          addSecurityHeaders(reply, false);
          return answer(std::move(reply), false);
        }
      }
    }
    auto work = asio::make_work_guard(server_->io);
    auto run = [self = shared_from_this(), work = std::move(work), password,
                sender = std::move(sender)]() mutable {
      if (password) lowerThreadPriority();
      const auto& request = self->parser_->get();
      Reply reply = self->server_->service.handle(self->method_, self->path_, request.body(),
                                                  self->authorization_, self->client_, self->proof_,
                                                  self->provenOnly_);
      if (password) self->server_->leavePasswordQueue(self->client_, sender);
      const bool keep = request.keep_alive();
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply), keep, work = std::move(work)]() mutable {
                   self->answer(std::move(reply), keep);
                 });
    };
    if (password) {
      asio::post(server_->passwordWorkers, std::move(run));
    } else {
      asio::post(server_->workers, std::move(run));
    }
  }

  // A failure the transport finds itself, in the envelope; the connection is closed after it.
  void refuse(int status, const std::string& message) {
    busy_ = true;
    Reply reply = status == 503 ? serverBusy(shapeOf(path_))
                                : failure(status, message, std::nullopt, shapeOf(path_));
    addSecurityHeaders(reply, false);
    answer(std::move(reply), false);
  }

  void answer(Reply reply, bool keepAlive) {
    if (reply.proven && !proven_) {
      // The connection is a Mac's or a parent's, whoever else holds connections from its
      // address: it no longer counts against the address's share, and is kept as the client
      // asks.
      proven_ = true;
      beyondShare_ = false;
      server_->removeFrom(client_);
    }
    // Beyond the share, an unproven connection gets one answer and is closed, as a refused one.
    if (beyondShare_) keepAlive = false;
    if (server_->log) {
      server_->log((method_.empty() ? std::string("-") : method_) + " " + printablePath(path_) +
                   " " + std::to_string(reply.status) + " " + reply.outcome);
    }
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), 11);
    response->set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) response->set(name, value);
    response->body() = std::move(reply.body);
    response->keep_alive(keepAlive && !stopping_ && !server_->stopping);
    response->prepare_payload();
    stream_.expires_after(server_->limits.bodyTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec) return self->closeSocket();
                        if (!self->parser_ || !self->parser_->is_done())
                          return self->drainThenClose();
                        if (!response->keep_alive()) return self->closeGracefully();
                        self->waitForRequest();
                      });
  }

  // The answer came before the whole request was read (a refused body): the client may still be
  // sending. Its further bytes are read and dropped for a moment, so that closing does not reset
  // the connection before the client has read the answer.
  void drainThenClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(5));
    drain_ = std::make_unique<std::array<char, 4096>>();
    drain();
  }

  void drain() {
    stream_.socket().async_read_some(
        asio::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->closeSocket();
          self->drain();
        });
  }

  void closeGracefully() {
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
  }

  void closeSocket() {
    helloTimer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  HttpsServer::Impl* server_;
  TlsStream stream_;
  asio::steady_timer helloTimer_{stream_.get_executor()};
  bool helloDone_ = false;  // the wait for the handshake's first bytes is over
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  FoldedLines folds_;
  std::string client_;
  std::string places_;
  std::string method_;
  std::string path_;
  std::string authorization_;
  ProofHeaders proof_;
  std::unique_ptr<std::array<char, 4096>> drain_;
  bool serverFull_ = false;   // accepted beyond the server's connections: every request is refused
  bool beyondShare_ = false;  // accepted beyond its address's share, and not proven since
  bool provenOnly_ = false;   // this request is served only if it proves whose it is
  bool proven_ = false;       // a request proved the connection a Mac's or a parent's
  bool waiting_ = false;      // holds a place for waiting for the handshake's first bytes
  bool admitted_ = false;     // holds a handshake place
  bool busy_ = false;         // a request is read, handled or answered
  bool stopping_ = false;     // the server stops: no further request on this connection
};

void HttpsServer::Impl::add(Session* session, const std::shared_ptr<Session>& shared) {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  sessions.emplace(session, shared);
}

std::size_t HttpsServer::Impl::addFrom(const std::string& group) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  return groups[group]++;
}

void HttpsServer::Impl::removeFrom(const std::string& group) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  const auto found = groups.find(group);
  if (found != groups.end() && --found->second == 0) groups.erase(found);
}

bool HttpsServer::Impl::takePlace(Places& places, const std::string& group) {
  std::lock_guard<std::mutex> lock(groupsMutex);
  return places.take(group);
}

void HttpsServer::Impl::givePlace(Places& places, const std::string& group) {
  {
    std::lock_guard<std::mutex> lock(groupsMutex);
    places.give(group);
  }
  asio::post(acceptor.get_executor(), [this] {
    if (!acceptWaits || stopping || !acceptor.is_open() || placesFull()) return;
    acceptWaits = false;
    accept();
  });
}

HttpsServer::Impl::PasswordPlace HttpsServer::Impl::enterPasswordQueue(
    const std::string& client, const Service::PasswordSender& sender) {
  std::lock_guard<std::mutex> lock(passwordMutex);
  if (sender.trusted) {
    if (passwordQueue >= limits.maxPasswordQueue) return PasswordPlace::QueueFull;
    ++passwordQueue;
    return PasswordPlace::Taken;
  }
  const std::size_t open =
      limits.maxPasswordQueue - std::min(limits.reservedPasswordPlaces, limits.maxPasswordQueue);
  if (passwordQueue >= open) return PasswordPlace::QueueFull;
  const auto held = [](const std::unordered_map<std::string, std::size_t>& counts,
                       const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? std::size_t{0} : found->second;
  };
  if (held(passwordByAddress, client) >= limits.maxPasswordQueuePerAddress) {
    return PasswordPlace::TooMany;
  }
  if (!sender.account.empty() &&
      held(passwordByAccount, sender.account) >= limits.maxPasswordQueuePerAccount) {
    return PasswordPlace::TooMany;
  }
  ++passwordQueue;
  ++passwordByAddress[client];
  if (!sender.account.empty()) ++passwordByAccount[sender.account];
  return PasswordPlace::Taken;
}

void HttpsServer::Impl::leavePasswordQueue(const std::string& client,
                                           const Service::PasswordSender& sender) {
  std::lock_guard<std::mutex> lock(passwordMutex);
  --passwordQueue;
  if (sender.trusted) return;
  const auto drop = [](std::unordered_map<std::string, std::size_t>& counts,
                       const std::string& key) {
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
  };
  drop(passwordByAddress, client);
  if (!sender.account.empty()) drop(passwordByAccount, sender.account);
}

void HttpsServer::Impl::remove(Session* session) {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  sessions.erase(session);
}

void HttpsServer::Impl::closeIdle() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto& [raw, weak] : sessions) {
      if (auto session = weak.lock()) all.push_back(std::move(session));
    }
  }
  for (auto& session : all) session->stopWhenIdle();
}

void HttpsServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: said once a second at most, and tried again shortly
      // instead of spinning. The connection waits in the backlog meanwhile.
      const auto now = std::chrono::steady_clock::now();
      if (log && now >= nextAcceptReport) {
        nextAcceptReport = now + std::chrono::seconds(1);
        log("tgservice: cannot accept a connection: " + ec.message());
      }
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](beast::error_code waitError) {
        if (!waitError && !stopping) accept();
      });
      return;
    }
    beast::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    const std::string group = ignored ? std::string() : addressGroup(remote.address());
    const std::string places = ignored ? std::string() : handshakeGroup(remote.address());
    const std::size_t fromGroup = addFrom(group);
    const std::size_t count = open.fetch_add(1);
    if (count >= limits.maxConnections + refusalRoom(limits.maxConnections)) {
      removeFrom(group);
      open.fetch_sub(1);
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ec);
      const bool serverFull = count >= limits.maxConnections;
      const bool beyondShare = fromGroup >= limits.maxConnectionsPerAddress;
      const bool waiting = takePlace(waitingPlaces, places);
      std::make_shared<Session>(this, std::move(socket), group, places, serverFull, beyondShare,
                                waiting)
          ->start();
    }
    // The next connection is accepted once a place of each kind is free; until then it waits in
    // the listen backlog, where no deadline runs.
    if (placesFull()) {
      acceptWaits = true;
      return;
    }
    accept();
  });
}

namespace {

constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

HttpsServer::HttpsServer(Service& service, const std::string& certFile, const std::string& keyFile,
                         LogSink log, TransportOptions transport)
    : impl_(std::make_unique<Impl>(service, std::move(log), transport)) {
  auto& tls = impl_->tls;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                  ssl::context::single_dh_use);
  // A current server profile: TLS 1.3, and TLS 1.2 with forward-secret (ECDHE) AEAD suites
  // only; no CBC or SHA-1 suites, no static RSA key exchange.
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(tls.native_handle(), kTls12Suites);
  SSL_CTX_set_ciphersuites(tls.native_handle(), kTls13Suites);
  SSL_CTX_set1_groups_list(tls.native_handle(), "X25519:prime256v1:secp384r1");
  // Idle connections keep no read or write buffers; clients resume their TLS sessions.
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "tgservice";
  SSL_CTX_set_session_id_context(tls.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_SERVER);
  beast::error_code ec;
  tls.use_certificate_chain_file(certFile, ec);
  if (!ec) tls.use_private_key_file(keyFile, ssl::context::pem, ec);
  impl_->tlsValid = !ec;
}

HttpsServer::~HttpsServer() {
  stop();
  impl_->workers.join();
  impl_->passwordWorkers.join();
}

bool HttpsServer::valid() const {
  return impl_->tlsValid;
}

int HttpsServer::bind(const std::string& host, int port) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return -1;
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // A reconnect storm waits in the accept queue, not in the clients' retries: ask for a queue as
  // long as any system grants; the system takes at most its own limit (net.core.somaxconn on
  // Linux, kern.ipc.somaxconn on macOS), which its operator may raise.
  constexpr int kListenBacklog = 65535;
  if (!ec)
    acceptor.listen(std::max(kListenBacklog, int{asio::socket_base::max_listen_connections}), ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return -1;
  }
  return acceptor.local_endpoint().port();
}

bool HttpsServer::listen() {
  if (!impl_->tlsValid || !impl_->acceptor.is_open() || impl_->stopping) return false;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->limits.ioThreads; ++i) {
    extra.emplace_back([this] { impl_->io.run(); });
  }
  impl_->running = true;
  impl_->io.run();
  for (auto& thread : extra) thread.join();
  impl_->workers.join();
  impl_->passwordWorkers.join();
  impl_->running = false;
  return true;
}

void HttpsServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
    impl->closeIdle();
  });
}

bool HttpsServer::running() const {
  return impl_->running;
}

void HttpsServer::waitUntilRunning() const {
  while (!impl_->running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::size_t HttpsServer::connections() const {
  return impl_->open;
}

}  // namespace tg::service
