// The service's TLS stream against asio's TLS client: whole messages across many records both
// ways (with the server's writes held up by a client that reads late), the deadline, the ways a
// connection ends, and waiting for a request without a read buffer.
#include "service/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/tls_certificate.h"

namespace tg::service {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    server_.use_certificate_chain_file(certificate_.certFile());
    server_.use_private_key_file(certificate_.keyFile(), ssl::context::pem);
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
  }
  ~TlsStreamTest() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Accepts one connection and hands the server's stream (after its handshake) to `serve`,
  // on the io thread. The client's stream is returned connected and past its handshake.
  template <typename Serve>
  std::unique_ptr<ssl::stream<tcp::socket>> connect(Serve serve) {
    acceptor_.async_accept(asio::make_strand(io_), [this, serve](error_code ec, tcp::socket s) {
      ASSERT_FALSE(ec);
      stream_ = std::make_unique<TlsStream>(std::move(s), server_.native_handle());
      stream_->expires_after(std::chrono::seconds(30));
      stream_->async_handshake([this, serve](error_code ec) {
        ASSERT_FALSE(ec) << ec.message();
        serve(*stream_);
      });
    });
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    auto client = std::make_unique<ssl::stream<tcp::socket>>(clientIo_, client_);
    client->next_layer().connect(acceptor_.local_endpoint());
    client->handshake(ssl::stream_base::client);
    return client;
  }

  tg::testing::ThrowawayCertificate certificate_;
  ssl::context server_{ssl::context::tls_server};
  ssl::context client_{ssl::context::tls_client};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::io_context clientIo_;
  tcp::acceptor acceptor_{io_, tcp::v4()};
  std::unique_ptr<TlsStream> stream_;
  std::thread thread_;
};

TEST_F(TlsStreamTest, WholeMessagesCrossManyRecordsBothWays) {
  // 3 MB each way: far beyond one record, and beyond what the socket buffers take while the
  // client is still writing, so that the server's writes wait for the socket again and again.
  std::string sent(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4099);
  std::vector<char> received(sent.size());
  std::promise<error_code> echoed;
  auto client = connect([&](TlsStream& stream) {
    asio::async_read(stream, asio::buffer(received), [&](error_code ec, std::size_t) {
      if (ec) return echoed.set_value(ec);
      // The answer in three buffers, as an HTTP answer's header and body come.
      auto parts = std::make_shared<std::vector<asio::const_buffer>>();
      parts->emplace_back(received.data(), 100);
      parts->emplace_back(received.data() + 100, 50);
      parts->emplace_back(received.data() + 150, received.size() - 150);
      asio::async_write(stream, *parts,
                        [&, parts](error_code ec, std::size_t) { echoed.set_value(ec); });
    });
  });
  asio::write(*client, asio::buffer(sent));
  std::string back(sent.size(), '\0');
  asio::read(*client, asio::buffer(back));
  EXPECT_FALSE(echoed.get_future().get());
  EXPECT_TRUE(back == sent);
}

TEST_F(TlsStreamTest, AReadEndsAtItsDeadlineWithTimeout) {
  std::promise<error_code> ended;
  char byte = 0;
  auto client = connect([&](TlsStream& stream) {
    stream.expires_after(std::chrono::milliseconds(200));
    stream.async_read_some(asio::buffer(&byte, 1),
                           [&](error_code ec, std::size_t) { ended.set_value(ec); });
  });
  EXPECT_EQ(ended.get_future().get(), boost::beast::error::timeout);
}

TEST_F(TlsStreamTest, AConnectionEndsAsTheClientEndsIt) {
  struct Case {
    const char* name;
    bool closeNotify;  // the client says goodbye in TLS before it closes
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", true, asio::error::eof},
      {"closed without it", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<error_code> ended;
    char byte = 0;
    auto client = connect([&](TlsStream& stream) {
      stream.async_read_some(asio::buffer(&byte, 1),
                             [&](error_code ec, std::size_t) { ended.set_value(ec); });
    });
    if (c.closeNotify) {
      // The client's shutdown sends its alert, then waits for the server's, which never comes.
      client->async_shutdown([](error_code) {});
      clientIo_.run_for(std::chrono::milliseconds(200));
    }
    // A close would reset a connection that holds unread bytes (the server's session tickets):
    // the client only stops sending.
    error_code ignored;
    client->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), c.expected);
  }
}

TEST_F(TlsStreamTest, WaitingForARequestEndsWhenItsBytesArriveAndTheyAreReadAfter) {
  std::promise<void> waited;
  std::promise<std::string> read;
  std::atomic<bool> sent{false};
  std::atomic<bool> early{false};
  char bytes[16] = {};
  auto client = connect([&](TlsStream& stream) {
    stream.async_wait_readable([&](error_code ec) {
      ASSERT_FALSE(ec);
      if (!sent) early = true;
      waited.set_value();
      stream.async_read_some(asio::buffer(bytes), [&](error_code ec, std::size_t n) {
        read.set_value(ec ? ec.message() : std::string(bytes, n));
      });
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sent = true;
  asio::write(*client, asio::buffer(std::string("hello")));
  waited.get_future().get();
  EXPECT_FALSE(early) << "the wait ended before anything was sent";
  EXPECT_EQ(read.get_future().get(), "hello");
}

// The server sets a new deadline as soon as a request's first bytes arrive. When the old
// deadline passes at that very moment, its expiry is already queued behind the arrival: it must
// not close the connection that the new deadline now governs.
TEST_F(TlsStreamTest, ADeadlineReplacedWhileTheOldExpiryIsQueuedKeepsTheConnection) {
  asio::io_context io;  // run by this thread alone, step by step
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  TlsStream stream(acceptor.accept(), server_.native_handle());
  // The byte is there and the deadline has passed before the stream is run: one poll of the
  // reactor finds both, the socket's readiness first and the timer's expiry behind it.
  asio::write(client, asio::buffer("x", 1));
  std::optional<error_code> waited;
  stream.expires_after(std::chrono::nanoseconds(0));
  stream.async_wait_readable([&](error_code ec) {
    waited = ec;
    stream.expires_after(std::chrono::seconds(30));
  });
  for (int i = 0; i < 1000 && !waited; ++i) io.poll();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited) << waited->message();
  io.poll();  // the old expiry's handler, if it was queued

  EXPECT_TRUE(stream.socket().is_open());
  // And the connection goes on: the client's next bytes are seen, under the new deadline.
  asio::write(client, asio::buffer("y", 1));
  std::optional<error_code> again;
  stream.async_wait_readable([&](error_code ec) { again = ec; });
  for (int i = 0; i < 1000 && !again; ++i) io.poll();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << again->message();
}

}  // namespace
}  // namespace tg::service
