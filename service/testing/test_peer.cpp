/*
 * Gives tests blocking clients over Beast's asynchronous calls: one HTTP request, a WebSocket peer
 * and a raw TCP connection. A call starts an operation whose handler sets a local `done`, then
 * runUntil drives the object's own io_context until that flag is set or time is up. The exception
 * is a WebSocket peer told to read in the background: from then on a thread of its own runs the
 * io_context, and the other calls reach the stream by posting to it. An empty caFile in the target
 * selects plain TCP, otherwise TLS.
 */
#include "test_peer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Runs `ioc` until `done` is set or `limit` passes. On time out the socket
// is closed, and the handlers that this aborts are run, so that none is
// left to refer to a caller's locals.
template <class Socket>
bool runUntil(asio::io_context& ioc, const bool& done, std::chrono::milliseconds limit,
              Socket& socket) {
  // One deadline for the whole wait: with a limit of 5 s, a handler that runs after 3 s leaves 2 s
  // for the rest.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The previous wait may have left the io_context stopped for want of work, and then
  // run_one_until would return 0 at once.
  ioc.restart();
  while (!done) {
    if (ioc.run_one_until(deadline) == 0) break;
  }
  if (done) return true;
  error_code ignored;
  socket.close(ignored);
  ioc.restart();
  // Returns only when no work is left, so this must not be used on an io_context that has a work
  // guard or another thread running it.
  ioc.run();
  return false;
}

std::string address(const Target& t) { return t.host + ":" + std::to_string(t.port); }

std::optional<ssl::context> clientContext(const Target& t) {
  if (t.caFile.empty()) return std::nullopt;
  std::optional<ssl::context> ctx(std::in_place, ssl::context::tls_client);
  ctx->load_verify_file(t.caFile);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

template <class Stream>
Stream makeStream(asio::io_context& ioc, std::optional<ssl::context>& ctx) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    TlsStream s(ioc, *ctx);
    s.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    return s;
  } else {
    return PlainStream(ioc);
  }
}

// Connects (and for TLS shakes hands); the error of the first step that failed.
template <class Stream>
error_code connect(asio::io_context& ioc, Stream& stream, const Target& t,
                   int receiveBuffer = 0) {
  bool done = false;
  error_code result;
  auto& socket = beast::get_lowest_layer(stream).socket();
  // An option or a source address needs an open socket, and the receive buffer has to be set
  // before connecting to shape the window TCP negotiates. Otherwise async_connect opens the socket
  // itself. Port 0 leaves the choice of source port to the system.
  if (receiveBuffer > 0 || !t.source.empty()) {
    socket.open(tcp::v4(), result);
    if (!result && receiveBuffer > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), result);
    }
    if (!result && !t.source.empty()) {
      socket.bind(tcp::endpoint(asio::ip::make_address(t.source), 0), result);
    }
    if (result) return result;
  }
  beast::get_lowest_layer(stream).async_connect(
      tcp::endpoint(asio::ip::make_address(t.host), t.port), [&](error_code ec) {
        if (ec) {
          result = ec;
          done = true;
          return;
        }
        // `done` is left unset until the handshake ends too, so the five seconds below cover
        // connecting and handshake together.
        if constexpr (std::is_same_v<Stream, TlsStream>) {
          stream.async_handshake(ssl::stream_base::client, [&](error_code ec) {
            result = ec;
            done = true;
          });
        } else {
          done = true;
        }
      });
  if (!runUntil(ioc, done, std::chrono::seconds(5), socket)) return asio::error::timed_out;
  return result;
}

template <class Stream>
Reply request(const Target& t, std::string_view method, std::string_view path,
              const Headers& headers, std::string body) {
  asio::io_context ioc;
  auto ctx = clientContext(t);
  Stream stream = makeStream<Stream>(ioc, ctx);
  Reply reply;
  if (auto ec = connect(ioc, stream, t)) {
    reply.error = "connect: " + ec.message();
    return reply;
  }
  http::request<http::string_body> req{http::string_to_verb(method), path, 11};
  req.set(http::field::host, address(t));
  // Set after Host, so a caller's own Host replaces the default; of two entries with the same name
  // the last one stays.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  // With an empty body no Content-Length is added, and one given in `headers` goes out as it is.
  // With a body, prepare_payload sets the length itself.
  if (!req.body().empty()) req.prepare_payload();

  http::response_parser<http::string_body> parser;
  // Raises Beast's default of 8 MiB for responses; a body over 16 MiB ends in an error.
  parser.body_limit(16 * 1024 * 1024);
  // An answer to HEAD may carry a Content-Length with no body after it; without this the read
  // would wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  beast::flat_buffer buffer;
  bool done = false;
  error_code result;
  http::async_write(stream, req, [&](error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_read(stream, buffer, parser, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
  });
  if (!runUntil(ioc, done, std::chrono::seconds(5), beast::get_lowest_layer(stream).socket())) {
    reply.error = "timed out";
    return reply;
  }
  if (result) {
    reply.error = result.message();
    return reply;
  }
  auto res = parser.release();
  reply.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lowercased, so look them up that way. A repeated field keeps its last value: two
    // Set-Cookie lines leave the second under "set-cookie".
    reply.headers[name] = std::string(field.value());
  }
  reply.body = std::move(res.body());
  return reply;
}

// Works in two modes. At first each call runs ioc_ on the caller's thread until its own operation
// is done. After readInBackground, reader_ runs ioc_ and is the one thread to touch the stream,
// while messages_ and ended_ pass to the test under mutex_. There is no way back to the first
// mode.
template <class Stream>
class Peer final : public WsPeer {
 public:
  explicit Peer(const Target& t) : ctx_(clientContext(t)), ws_(makeStream<Stream>(ioc_, ctx_)) {
    // Beast calls this only while a read is in progress, so pings that arrive between two
    // foreground reads are counted at the next one.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
  }

  ~Peer() override {
    if (!reader_.joinable()) return;
    // Posted before the guard is let go, while run() is sure to be there to execute it. Closing
    // aborts the pending read, run() then has nothing left and returns, and the join completes
    // before the members it uses are destroyed.
    asio::post(ioc_, [this] {
      error_code ignored;
      socket().close(ignored);
    });
    work_.reset();
    reader_.join();
  }

  void readInBackground() override {
    if (reader_.joinable()) return;
    // Keeps run() going after the read chain has ended, so that a later send or drop is still
    // executed. The first read is started before the thread exists, so the two do not meet on the
    // stream.
    work_.emplace(ioc_.get_executor());
    readNext();
    ioc_.restart();
    reader_ = std::thread([this] { ioc_.run(); });
  }

  bool open(const Target& t, std::string_view path, const Headers& headers, Reply* refusal,
            int receiveBuffer) {
    if (auto ec = connect(ioc_, ws_.next_layer(), t, receiveBuffer)) {
      if (refusal) refusal->error = "connect: " + ec.message();
      return false;
    }
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    bool done = false;
    error_code result;
    ws_.async_handshake(res, address(t), path, [&](error_code ec) {
      result = ec;
      done = true;
    });
    if (!runUntil(ioc_, done, std::chrono::seconds(5), socket())) {
      if (refusal) refusal->error = "handshake timed out";
      return false;
    }
    if (result) {
      if (refusal) {
        refusal->status = res.result_int();
        refusal->body = res.body();
        refusal->error = result.message();
      }
      return false;
    }
    return true;
  }

  bool send(std::string_view text) override {
    if (reader_.joinable()) {
      std::promise<bool> sent;
      // The stream must not be used from two threads, so the write starts on the reader's thread
      // while this one waits for its result. Beast allows one write alongside the pending read.
      asio::post(ioc_, [&] {
        ws_.text(true);
        ws_.async_write(asio::buffer(text), [&](error_code ec, std::size_t) { sent.set_value(!ec); });
      });
      auto result = sent.get_future();
      return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
    }
    bool done = false;
    error_code result;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    return runUntil(ioc_, done, std::chrono::seconds(5), socket()) && !result;
  }

  std::optional<std::string> read(std::chrono::milliseconds limit) override {
    if (reader_.joinable()) {
      std::unique_lock lock(mutex_);
      // Messages that came before the end are still handed out: after two messages and a close,
      // two reads return them and the third returns nothing at once. A time out here leaves the
      // connection open.
      cv_.wait_for(lock, limit, [this] { return !messages_.empty() || ended_; });
      if (messages_.empty()) return std::nullopt;
      std::string next = std::move(messages_.front());
      messages_.pop_front();
      return next;
    }
    beast::flat_buffer buffer;
    bool done = false;
    error_code result;
    ws_.async_read(buffer, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    // Unlike in the background mode, a time out closes the socket, so the peer cannot be used
    // after it.
    if (!runUntil(ioc_, done, limit, socket())) return std::nullopt;
    if (result) {
      // Set only when the close handshake took place; a connection that simply breaks leaves 0.
      if (result == websocket::error::closed) closeCode_ = ws_.reason().code;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  int closeCode() const override { return closeCode_; }
  int pings() const override { return pings_; }

  // Closes TCP without a close frame, so the service sees the connection vanish. In the background
  // mode the close is only posted, and may happen after this returns.
  void drop() override {
    if (reader_.joinable()) {
      asio::post(ioc_, [this] {
        error_code ignored;
        socket().close(ignored);
      });
      return;
    }
    error_code ignored;
    socket().close(ignored);
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  // Reading in the background: each message read goes to messages_.
  void readNext() {
    // The one buffer serves each read in turn; clearing it is allowed because no read is pending
    // at this point.
    buffer_.clear();
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      std::lock_guard lock(mutex_);
      if (ec) {
        if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
      cv_.notify_all();
      // Called with mutex_ held, which cannot deadlock: async_read never runs its handler inside
      // the starting call. On an error no new read is started, and that ends the chain.
      readNext();
    });
  }

  // ioc_ and ctx_ come before ws_, which is built from them and destroyed ahead of them.
  asio::io_context ioc_;
  std::optional<ssl::context> ctx_;
  websocket::stream<Stream> ws_;
  std::atomic<int> closeCode_ = 0;
  std::atomic<int> pings_ = 0;
  // While reading in the background (readInBackground), on a thread of its own.
  std::thread reader_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  beast::flat_buffer buffer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool ended_ = false;
};

template <class Stream>
std::unique_ptr<WsPeer> openPeer(const Target& t, std::string_view path, const Headers& headers,
                                 Reply* refusal, int receiveBuffer) {
  auto peer = std::make_unique<Peer<Stream>>(t);
  if (!peer->open(t, path, headers, refusal, receiveBuffer)) return nullptr;
  return peer;
}

}  // namespace

Reply httpRequest(const Target& t, std::string_view method, std::string_view path,
                  const Headers& headers, std::string body) {
  // The same test as in clientContext; the two must agree, as the TLS path dereferences the
  // context made there.
  if (t.caFile.empty()) return request<PlainStream>(t, method, path, headers, std::move(body));
  return request<TlsStream>(t, method, path, headers, std::move(body));
}

namespace {

class RawTcp final : public RawConnection {
 public:
  bool connect(std::uint16_t port, const std::string& source, int receiveBuffer = 0) {
    error_code ec;
    socket_.open(tcp::v4(), ec);
    // Each step is skipped once one has failed, so `ec` keeps the first error. As in the function
    // connect, the buffer size and source are set before connecting.
    if (!ec && receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    if (!ec && !source.empty()) socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (!ec) socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  }

  bool write(std::string_view bytes) override {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  bool closedByService(std::chrono::milliseconds limit) override {
    return readUntilClosed(limit, nullptr);
  }

  std::string readFor(std::chrono::milliseconds limit) override {
    std::string received;
    readUntilClosed(limit, &received);
    return received;
  }

  // Reads, keeping what arrives in `received` (if given), until the service
  // closes the connection (true) or `limit` passes (false).
  bool readUntilClosed(std::chrono::milliseconds limit, std::string* received) {
    std::string chunk(4096, '\0');
    bool done = false;
    bool closed = false;
    // Each completed read starts the next through this local function, which the handlers refer
    // to; runUntil leaves none pending when it returns.
    std::function<void()> readMore = [&] {
      socket_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
        if (received) received->append(chunk, 0, n);
        if (ec) {
          // An orderly end and a reset both count as closed by the service. On time out runUntil
          // closes the socket itself, the read ends with operation_aborted, and the result stays
          // false. The connection is then gone, so a write after a readFor that ran its full time
          // fails.
          closed = ec == asio::error::eof || ec == asio::error::connection_reset;
          done = true;
          return;
        }
        readMore();
      });
    };
    readMore();
    runUntil(ioc_, done, limit, socket_);
    return closed;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
};

}  // namespace

RawResult rawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  RawTcp connection;
  RawResult result;
  if (!connection.connect(port, "")) return result;
  connection.write(bytes);  // the service may answer and close before taking it all
  result.closedByService = connection.readUntilClosed(limit, &result.received);
  return result;
}

std::unique_ptr<RawConnection> RawConnection::open(std::uint16_t port, const std::string& source,
                                                   int receiveBuffer) {
  auto c = std::make_unique<RawTcp>();
  if (!c->connect(port, source, receiveBuffer)) return nullptr;
  return c;
}

// Null stands for a failure at any step, and `refusal`, when given, tells which: an error starting
// with "connect: ", "handshake timed out", or the message of a failed upgrade along with the
// response's status and body.
std::unique_ptr<WsPeer> WsPeer::open(const Target& t, std::string_view path,
                                     const Headers& headers, Reply* refusal,
                                     int receiveBuffer) {
  if (t.caFile.empty()) return openPeer<PlainStream>(t, path, headers, refusal, receiveBuffer);
  return openPeer<TlsStream>(t, path, headers, refusal, receiveBuffer);
}
