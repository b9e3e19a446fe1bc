#include "http_session.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "event_log.h"
#include "refusal_log.h"
#include "routes.h"
#include "streams.h"
#include "ws_connection.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The WebSockets of one session, its presenter's and its phones', are
// served by one I/O thread, the one numbered as the session's shard of the
// hub: what the hub sends from one to the other then stays on that thread,
// and their WebSocket events take that shard's lock on that thread alone
// (HTTP requests and the sweep take it from theirs); under Redis the shard
// runs on that thread, so the events need no hand-over to it. A plain
// connection moves there for its upgrade; a TLS one stays where it is (its
// TLS state is bound to its thread's io_context).
PlainStream onSessionThread(PlainStream&& stream, ConnectionContext& server, const std::string& token) {
  if (server.iocs.size() < 2) return std::move(stream);
  asio::io_context& target = *server.iocs[server.engine->shardOf(token)];
  if (stream.get_executor() == target.get_executor()) return std::move(stream);
  tcp::socket socket = stream.release_socket();
  error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return PlainStream(std::move(socket));
  tcp::socket::native_handle_type fd = socket.release(ec);
  if (ec) return PlainStream(std::move(socket));
  tcp::socket moved(target);
  moved.assign(protocol, fd, ec);
  if (ec) ::close(fd);  // the upgrade then fails as on a dead connection
  return PlainStream(std::move(moved));
}

TlsStream onSessionThread(TlsStream&& stream, ConnectionContext&, const std::string&) {
  return std::move(stream);
}

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, ConnectionContext& server, std::string address, ConnectionSlot slot)
      : stream_(std::move(stream)),
        server_(server),
        address_(std::move(address)),
        slot_(std::move(slot)) {}

  void start() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(server_.config.handshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (ec) {
                                  if (ec == beast::error::timeout) {
                                    self->server_.metrics.refused(Refusal::timeout);
                                  }
                                  logEvent("tls_handshake_failed",
                                           {{"peer", self->address_}, {"error", ec.message()}});
                                  return;
                                }
                                self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(server_.config.headerLimit);
    parser_->body_limit(server_.config.bodyLimit);
    beast::get_lowest_layer(stream_).expires_after(server_.config.requestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(error_code ec) {
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec == http::error::header_limit) return answerUnreadable(Unreadable::headerTooLarge);
    if (ec == http::error::body_limit) return answerUnreadable(Unreadable::bodyTooLarge);
    if (ec == beast::error::timeout) {
      // A connection that sent nothing more is simply closed; one stuck in
      // the middle of a request is a refusal worth counting.
      if (parser_->got_some()) {
        server_.refusals.refuse(Refusal::timeout, "request_refused",
               {{"reason", "timeout"}, {"peer", address_}});
      }
      return;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        return answerUnreadable(Unreadable::malformed);
      }
      return;  // the connection failed: nothing to answer
    }
    if (auto refused = refuseBadWebSocketKey(parser_->get(), server_.refusals, address_)) {
      return write(std::move(*refused));
    }
    // A presenter's upgrade that is routed holds its place in the session
    // until its WebSocket takes it, in dispatch.
    route(parser_->get(), *server_.engine, server_.refusals, address_,
          [self = this->shared_from_this()](Routed&& r) { self->dispatch(std::move(r)); });
  }

  void dispatch(Routed&& routed) {
    if (auto* answer = std::get_if<Answer>(&routed)) return write(std::move(*answer));
    Upgrade upgrade = std::get<Upgrade>(std::move(routed));
    Stream stream = onSessionThread(std::move(stream_), server_, upgrade.token);
    acceptWebSocket(std::move(stream), server_, std::move(upgrade), address_, parser_->release(),
                    beast::buffers_to_string(buffer_.data()), std::move(slot_));
  }

  void answerUnreadable(Unreadable why) {
    write(refuseUnreadable(why, parser_->get(), server_.refusals, address_));
  }

  // Sends the answer, then reads the next request (or closes, when either
  // side asked for that).
  void write(Answer answer) {
    res_ = std::move(answer.response);
    seal(res_, parser_->get(), answer.close);
    beast::get_lowest_layer(stream_).expires_after(server_.config.requestTimeout);
    http::async_write(stream_, res_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      if (!self->res_.keep_alive()) return self->shutdown();
      self->read();
    });
  }

  void shutdown() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(server_.config.handshakeTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  ConnectionContext& server_;
  std::string address_;
  ConnectionSlot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
};

}  // namespace

void startHttpSession(tcp::socket socket, ConnectionContext& server, std::string address,
                      ConnectionSlot slot) {
  if (server.tls) {
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *server.tls), server,
                                             std::move(address), std::move(slot))
        ->start();
  } else {
    std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), server,
                                               std::move(address), std::move(slot))
        ->start();
  }
}
