#include "service/tls_stream.h"

#include <cerrno>

namespace tg::service {

namespace asio = boost::asio;

TlsStream::State::State(socket_type s, SSL_CTX* context)
    : socket(std::move(s)), timer(socket.get_executor()), ssl(SSL_new(context)) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ssl == nullptr || ec || SSL_set_fd(ssl, static_cast<int>(socket.native_handle())) != 1) {
    SSL_free(ssl);
    ssl = nullptr;
    return;
  }
  SSL_set_accept_state(ssl);
  // A request's record is read with one system call rather than its header and body apart.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::State::~State() {
  // Before the socket closes its descriptor.
  SSL_free(ssl);
}

TlsStream::TlsStream(socket_type socket, SSL_CTX* context)
    : state_(std::make_shared<State>(std::move(socket), context)) {}

void TlsStream::expires_after(std::chrono::steady_clock::duration timeout) {
  state_->expired = false;
  // Setting the timer again cancels a wait that has not yet expired, but not one whose expiry is
  // already queued (the deadline passed as the operation it guarded ended): that handler still
  // runs, with success. The deadline's number tells it that it no longer governs the connection.
  const std::uint64_t deadline = ++state_->deadline;
  state_->timer.expires_after(timeout);
  state_->timer.async_wait(
      [weak = std::weak_ptr<State>(state_), deadline](const boost::system::error_code& ec) {
        if (ec) return;  // set again, or the stream is gone
        const auto state = weak.lock();
        if (!state || state->deadline != deadline) return;
        state->expired = true;
        boost::system::error_code ignored;
        state->socket.close(ignored);
      });
}

void TlsStream::close() {
  boost::system::error_code ignored;
  ++state_->deadline;
  state_->timer.cancel();
  state_->socket.close(ignored);
}

boost::system::error_code TlsStream::failure(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long queued = ERR_peek_error();
  if (error == SSL_ERROR_SYSCALL && queued == 0) {
    // The connection ended (or failed) below TLS, without a close_notify.
    if (errno != 0 && errno != EAGAIN) {
      return {errno, boost::system::system_category()};
    }
    return asio::ssl::error::stream_truncated;
  }
  if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
      ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return asio::ssl::error::stream_truncated;
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return {static_cast<int>(code != 0 ? code : static_cast<unsigned long>(error)),
          asio::error::get_ssl_category()};
}

}  // namespace tg::service
