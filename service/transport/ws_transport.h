// What a WebSocket connection (ws_connection.cpp) reads its frames from and
// writes them to, once Beast has done the opening handshake: plain TCP or
// TLS. Both offer the same calls; each is called on the connection's own
// I/O thread only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "streams.h"

template <class Stream>
class WsTransport;

// Plain TCP. After the handshake only the socket is kept, without the
// stream's timers; an idle connection waits for the socket to be readable,
// which holds no buffer, and then reads what has come into one buffer that
// every connection of the thread shares.
template <>
class WsTransport<PlainStream> {
 public:
  using error_code = boost::system::error_code;

  explicit WsTransport(PlainStream&& stream)
      : handshake_(std::move(stream)), socket_(handshake_->get_executor()) {}

  // What Beast's handshake runs on, until opened().
  PlainStream& handshakeStream() { return *handshake_; }
  boost::asio::ip::tcp::socket& socket() { return handshake_ ? handshake_->socket() : socket_; }

  // The handshake is done: from now on, the bare socket.
  void opened() {
    socket_ = handshake_->release_socket();
    handshake_.reset();
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // Calls `then(error_code, std::string_view bytes)` with the next bytes
  // the peer sends (valid only during the call), or with the error that
  // ends the connection (end of stream included).
  //
  // A wait that starts with nothing pending re-arms the socket in epoll,
  // which has the kernel look again at what is already there: bytes that
  // came before the wait (or that the last read left) still wake it.
  template <class Handler>
  void readSome(Handler&& then) {
    socket_.async_wait(boost::asio::socket_base::wait_read,
                       [this, then = std::forward<Handler>(then)](error_code ec) mutable {
                         if (ec) return then(ec, std::string_view());
                         readNow(std::move(then));
                       });
  }

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& then) {
    boost::asio::async_write(socket_, buffers, std::forward<Handler>(then));
  }

  // Ends the connection politely: no more is sent, and what the peer still
  // sends is read and dropped until it closes its end, so that nothing
  // unread turns the close into a reset that could lose the last frames
  // sent. `then()` is called when the peer has closed, or the connection
  // failed or was cut.
  template <class Handler>
  void shutdown(Handler&& then) {
    error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    drain(std::forward<Handler>(then));
  }

  // Ends the connection at once; what is pending fails.
  void cut() {
    error_code ignored;
    socket().close(ignored);
  }

 private:
  template <class Handler>
  void readNow(Handler&& then) {
    error_code ec;
    std::size_t n = socket_.read_some(boost::asio::buffer(sharedBuffer_), ec);
    if (ec == boost::asio::error::would_block) return readSome(std::forward<Handler>(then));
    then(ec, std::string_view(sharedBuffer_.data(), n));
  }

  template <class Handler>
  void drain(Handler&& then) {
    readSome([this, then = std::forward<Handler>(then)](error_code ec, std::string_view) mutable {
      if (ec) return then();
      drain(std::move(then));
    });
  }

  // One per I/O thread: each use of the buffer ends before its thread reads
  // again. The wait for readiness and the read after it are both done by
  // the connection's own thread (its socket belongs to that thread's
  // io_context alone), so no other thread reads the descriptor in between.
  static inline thread_local std::array<char, 16 * 1024> sharedBuffer_;

  std::optional<PlainStream> handshake_;
  boost::asio::ip::tcp::socket socket_;
};

// TLS: the stream stays whole, and a read is always pending in a small
// buffer of the connection's own (OpenSSL holds more than that per
// connection anyway).
template <>
class WsTransport<TlsStream> {
 public:
  using error_code = boost::system::error_code;

  explicit WsTransport(TlsStream&& stream) : stream_(std::move(stream)) {}

  TlsStream& handshakeStream() { return stream_; }
  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(stream_).socket(); }

  void opened() {}

  template <class Handler>
  void readSome(Handler&& then) {
    stream_.async_read_some(boost::asio::buffer(buffer_),
                            [this, then = std::forward<Handler>(then)](error_code ec,
                                                                       std::size_t n) mutable {
                              then(ec, std::string_view(buffer_.data(), n));
                            });
  }

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& then) {
    boost::asio::async_write(stream_, buffers, std::forward<Handler>(then));
  }

  // TLS's own close: its close_notify both ways.
  template <class Handler>
  void shutdown(Handler&& then) {
    stream_.async_shutdown([then = std::forward<Handler>(then)](error_code) mutable { then(); });
  }

  void cut() {
    error_code ignored;
    socket().close(ignored);
  }

 private:
  TlsStream stream_;
  std::array<char, 1024> buffer_;
};
