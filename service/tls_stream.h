// A server's TLS connection on a non-blocking TCP socket that OpenSSL reads and writes itself:
// every operation tries OpenSSL first and waits for the socket to become readable or writable
// only when OpenSSL asks for it. asio's ssl::stream instead feeds OpenSSL through a memory BIO
// pair and two staging buffers of its own, 68 kB per connection whether it is busy or idle;
// here an idle connection holds only OpenSSL's session state (its record buffers are released
// while idle), which is what lets one process keep tens of thousands of Macs connected.
//
// The stream meets Beast's AsyncReadStream and AsyncWriteStream requirements, and carries a
// deadline like beast::tcp_stream: when it passes, the socket is closed and the operation under
// way ends with beast::error::timeout. All operations must run on the socket's executor (a strand
// when several threads run the io_context).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <utility>
// Asio's headers use std::exchange without including <utility> themselves.
#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

namespace tg::service {

class TlsStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  // A server side connection of the context on an accepted socket.
  TlsStream(socket_type socket, SSL_CTX* context);

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  socket_type& socket() noexcept { return state_->socket; }

  // The operations started from now on (and the one under way) must end within `timeout`.
  void expires_after(std::chrono::steady_clock::duration timeout);
  // Closes the socket; an operation under way ends with operation_aborted.
  void close();

  // The TLS handshake as the server. Handler: void(error_code).
  template <typename Handler>
  auto async_handshake(Handler&& handler) {
    return start<void(boost::system::error_code)>(
        [](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); },
        std::forward<Handler>(handler));
  }

  // Sends the close_notify alert; does not wait for the peer's. Handler: void(error_code).
  template <typename Handler>
  auto async_shutdown(Handler&& handler) {
    return start<void(boost::system::error_code)>(
        [](SSL* ssl, std::size_t&) { return SSL_shutdown(ssl) >= 0 ? 1 : -1; },
        std::forward<Handler>(handler));
  }

  // Reads decrypted bytes into the first buffer. Handler: void(error_code, std::size_t).
  // A close_notify from the peer ends it with asio::error::eof, a connection that ends without
  // one with asio::ssl::error::stream_truncated.
  template <typename MutableBuffers, typename Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    const boost::asio::mutable_buffer first = firstBuffer(buffers);
    return start<void(boost::system::error_code, std::size_t)>(
        [first](SSL* ssl, std::size_t& done) {
          if (first.size() == 0) return 1;
          return SSL_read_ex(ssl, first.data(), first.size(), &done);
        },
        std::forward<Handler>(handler));
  }

  // Writes one record of the buffers' bytes (up to 16 kB of them; small buffers are sent in one
  // record together). Handler: void(error_code, std::size_t).
  template <typename ConstBuffers, typename Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return start<void(boost::system::error_code, std::size_t)>(
        [buffers](SSL* ssl, std::size_t& done) {
          // Gathered again at every attempt: the scratch space is shared by the thread's
          // connections, and OpenSSL takes the same bytes at a different address on a retry.
          const void* data = nullptr;
          const std::size_t size = gather(buffers, data);
          if (size == 0) return 1;
          return SSL_write_ex(ssl, data, size, &done);
        },
        std::forward<Handler>(handler));
  }

  // Waits until a request's first bytes can be read (decrypted bytes are held already, or the
  // socket is readable), without holding a read buffer meanwhile. Handler: void(error_code).
  template <typename Handler>
  auto async_wait_readable(Handler&& handler) {
    return start<void(boost::system::error_code)>(
        [waited = false](SSL* ssl, std::size_t&) mutable {
          if (waited || SSL_has_pending(ssl) != 0) return 1;
          // Once: asks for a readable socket without reading from it.
          waited = true;
          return -2;
        },
        std::forward<Handler>(handler));
  }

 private:
  struct State {
    State(socket_type s, SSL_CTX* context);
    ~State();
    socket_type socket;
    boost::asio::steady_timer timer;
    SSL* ssl = nullptr;
    bool expired = false;
    std::uint64_t deadline = 0;  // the number of the deadline in force; each one set counts up
  };

  static constexpr std::size_t kRecord = 16 * 1024;

  template <typename MutableBuffers>
  static boost::asio::mutable_buffer firstBuffer(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return {};
  }

  // The bytes to send: the first buffer itself when it is large or alone, else up to a record
  // of the buffers copied into the thread's scratch space.
  template <typename ConstBuffers>
  static std::size_t gather(const ConstBuffers& buffers, const void*& data) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return 0;
    const boost::asio::const_buffer first(*it);
    if (first.size() >= kRecord || std::next(it) == end) {
      data = first.data();
      return std::min(first.size(), kRecord);
    }
    thread_local std::array<char, kRecord> scratch;
    std::size_t size = 0;
    for (; it != end && size < kRecord; ++it) {
      const boost::asio::const_buffer buffer(*it);
      const std::size_t part = std::min(buffer.size(), kRecord - size);
      std::memcpy(scratch.data() + size, buffer.data(), part);
      size += part;
    }
    data = scratch.data();
    return size;
  }

  // What a failed OpenSSL call comes to.
  static boost::system::error_code failure(SSL* ssl, int result);

  // One OpenSSL step tried until it succeeds or fails, waiting on the socket in between.
  // Step: int(SSL*, std::size_t& done), above 0 on success; -2 asks for a readable socket.
  template <typename Step, bool WithBytes>
  struct Operation {
    Operation(std::shared_ptr<State> s, Step st) : state(std::move(s)), step(std::move(st)) {}
    std::shared_ptr<State> state;
    Step step;
    enum class Phase { starting, waiting, finished } phase = Phase::starting;
    boost::system::error_code result;
    std::size_t done = 0;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      namespace asio = boost::asio;
      if (phase == Phase::finished) return complete(self, result, done);
      if (phase == Phase::waiting && ec) {
        return finish(self, state->expired ? boost::beast::error::timeout : ec, 0);
      }
      if (state->expired) return finish(self, boost::beast::error::timeout, 0);
      // A closed socket's descriptor may already belong to another connection: OpenSSL must
      // not touch it again.
      if (!state->socket.is_open() || state->ssl == nullptr) {
        return finish(self, asio::error::bad_descriptor, 0);
      }
      ERR_clear_error();
      errno = 0;
      std::size_t bytes = 0;
      const int outcome = step(state->ssl, bytes);
      if (outcome > 0) return finish(self, {}, bytes);
      const int error = outcome == -2 ? SSL_ERROR_WANT_READ : SSL_get_error(state->ssl, outcome);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        phase = Phase::waiting;
        state->socket.async_wait(
            error == SSL_ERROR_WANT_READ ? socket_type::wait_read : socket_type::wait_write,
            std::move(self));
        return;
      }
      finish(self, failure(state->ssl, outcome), 0);
    }

    // Never completes within the call that started the operation: the handler runs later.
    template <typename Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t bytes) {
      if (phase == Phase::starting) {
        phase = Phase::finished;
        result = ec;
        done = bytes;
        boost::asio::post(state->socket.get_executor(), std::move(self));
        return;
      }
      complete(self, ec, bytes);
    }

    template <typename Self>
    static void complete(Self& self, boost::system::error_code ec, std::size_t bytes) {
      if constexpr (WithBytes) {
        self.complete(ec, bytes);
      } else {
        self.complete(ec);
      }
    }
  };

  template <typename Signature, typename Step, typename Handler>
  auto start(Step step, Handler&& handler) {
    constexpr bool withBytes =
        std::is_same_v<Signature, void(boost::system::error_code, std::size_t)>;
    return boost::asio::async_compose<Handler, Signature>(
        Operation<Step, withBytes>{state_, std::move(step)}, handler, state_->socket);
  }

  std::shared_ptr<State> state_;
};

}  // namespace tg::service
