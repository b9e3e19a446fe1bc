#include "ws_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <functional>
#include <list>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "event_log.h"
#include "refusal_log.h"
#include "token.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

namespace {

// One WebSocket, the presenter's or a phone's. Messages it is asked to send
// are written one after another in the order given; a close goes out after
// everything queued before it.
template <class Stream>
class WsConnection final : public Peer, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, Server::Impl& server, Role role, std::string token,
               std::string address, ConnectionSlot slot)
      : ws_(std::move(stream)),
        server_(server),
        role_(role),
        token_(std::move(token)),
        hash_(tokenHash(token_)),
        address_(std::move(address)),
        slot_(std::move(slot)),
        helloTimer_(ws_.get_executor()),
        buffer_(messageLimit(server.config, role)) {
    ++server_.webSockets;
  }
  ~WsConnection() override { --server_.webSockets; }

  void accept(Request req, std::string early) {
    const ServerConfig& config = server_.config;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_never();  // the WebSocket keeps its own time
    // The kernel's buffer for what is sent is a queue too, and it grows to
    // megabytes for a peer that does not read: it gets the same bound as the
    // service's own queue.
    error_code ignored;
    tcp.socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(std::min<std::size_t>(
            config.sendQueueLimit, std::numeric_limits<int>::max()))),
        ignored);
    // Over (streams.h): the service forgets this peer now, and the peer has
    // the handshake's time to close its end before it is cut.
    tcp.onWebSocketEnd = [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->finish();
      beast::get_lowest_layer(self->ws_).expires_after(self->server_.config.handshakeTimeout);
    };
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = config.handshakeTimeout;
    timeout.idle_timeout = 2 * config.pingInterval;  // a ping at half of it
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "clicker-service"); }));
    ws_.read_message_max(messageLimit(config, role_));
    auto then = [self = this->shared_from_this()](error_code ec) { self->onAccept(ec); };
    if (early.empty()) return ws_.async_accept(req, std::move(then));
    // Beast reads frames from its own buffer, which only the overload that
    // parses the request fills: it gets the request again, with what came
    // after it.
    std::ostringstream raw;
    raw << req;
    early_ = std::move(raw).str() + early;
    ws_.async_accept(asio::buffer(early_), std::move(then));
  }

  void send(std::string text, std::function<void(bool)> written) override {
    if (!finished_ && !closing_ && queuedBytes_ + text.size() > server_.config.sendQueueLimit) {
      dropSlowPeer();
    }
    if (finished_ || closing_) {
      if (written) asio::post(ws_.get_executor(), [w = std::move(written)] { w(false); });
      return;
    }
    queuedBytes_ += text.size();
    queue_.push_back({std::move(text), std::move(written), std::nullopt});
    pump();
  }

  void close(std::uint16_t code, std::string reason) override {
    if (finished_ || closing_) return;
    closing_ = true;
    helloTimer_.cancel();
    queue_.push_back(
        {{}, {}, websocket::close_reason(static_cast<websocket::close_code>(code), reason)});
    pump();
  }

 private:
  // The largest message read from a peer of this role. The read buffer is
  // capped at it too: Beast then prepares only that much for a pending read
  // (not a whole TCP frame's 1536 bytes), which is what an idle phone's
  // connection holds most of the time. A longer message still ends in
  // message_too_big, which Beast finds in the frame header before reading.
  static std::size_t messageLimit(const ServerConfig& config, Role role) {
    return role == Role::phone ? config.phoneMessageLimit : presenterMessageLimit;
  }
  // The presenter sends no data messages (only pongs and its close), and
  // what it might send is ignored: a small bound keeps its idle read small.
  static constexpr std::size_t presenterMessageLimit = 256;

  struct Outgoing {
    std::string text;
    std::function<void(bool)> written;
    std::optional<websocket::close_reason> close;
  };

  // A peer that reads too slowly for what it is sent (or not at all) is cut
  // off rather than have its messages pile up here. A close frame would wait
  // behind them, so the connection is dropped; the reads and writes pending
  // on it fail, and that ends it.
  void dropSlowPeer() {
    closing_ = true;
    server_.refusals.refuse(Refusal::slowPeer, "websocket_closed",
                            {{"role", roleName(role_)}, {"reason", "send_queue_full"},
                             {"session", hash_}, {"peer", address_}});
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void onAccept(error_code ec) {
    if (ec) {
      if (ec == beast::error::timeout) server_.metrics.refused(Refusal::timeout);
      logEvent("websocket_handshake_failed", {{"role", roleName(role_)},
                                              {"session", hash_},
                                              {"peer", address_},
                                              {"error", ec.message()}});
      finish();
      return;
    }
    opened_ = true;
    if (role_ == Role::presenter) {
      withSessions(server_, [this](auto& sessions) { sessions.presenterJoined(token_, this); });
    } else {
      logEvent("phone_connected", {{"session", hash_}, {"peer", address_}});
      helloTimer_.expires_after(server_.config.helloTimeout);
      helloTimer_.async_wait([weak = this->weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->heard_ || self->finished_) return;
        self->server_.refusals.refuse(Refusal::timeout, "phone_refused",
               {{"reason", "no_hello"}, {"session", self->hash_}});
        self->close(websocket::close_code::policy_error, "no hello");
      });
    }
    read();
    pump();
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        server_.refusals.refuse(Refusal::messageTooBig, "websocket_closed",
               {{"role", roleName(role_)}, {"reason", "message_too_big"}, {"session", hash_}});
      } else if (ec == beast::error::timeout) {
        logEvent("websocket_closed",
                 {{"role", roleName(role_)}, {"reason", "timeout"}, {"session", hash_}});
      }
      finish();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // The presenter sends no messages; whatever it sends is not looked at.
    if (role_ == Role::phone && !closing_) {
      heard_ = true;
      helloTimer_.cancel();
      withSessions(server_, [this, text](auto& sessions) {
        sessions.phoneMessage(token_, this->shared_from_this(), text);
      });
    }
    // Once a close is queued, Beast's close reads up to the peer's close
    // frame itself. A read of ours beside it would meet a frame that breaks
    // the protocol by failing the connection, which needs the write side
    // that the close holds, while the close waits for the read side: each
    // would wait for the other for good.
    if (closing_) return;
    read();
  }

  void pump() {
    if (writing_ || queue_.empty() || !opened_ || finished_) return;
    writing_ = true;
    Outgoing& out = queue_.front();
    auto self = this->shared_from_this();
    if (out.close) {
      // The close reads until the peer answers it (or the closing
      // handshake times out); its end, after the teardown or failed, ends
      // the connection, as no read of ours may be left to do it.
      ws_.async_close(*out.close, [self](error_code) {
        self->writing_ = false;
        self->queue_.pop_front();
        self->finish();
      });
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(out.text), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      self->queuedBytes_ -= self->queue_.front().text.size();
      auto written = std::move(self->queue_.front().written);
      self->queue_.pop_front();
      if (written) written(!ec);
      if (ec) {
        self->finish();
        return;
      }
      self->pump();
    });
  }

  // The connection is over: what was queued is reported as not written and
  // the hub forgets this peer.
  void finish() {
    if (finished_) return;
    finished_ = true;
    helloTimer_.cancel();
    std::list<Outgoing> dropped;
    auto keep = queue_.begin();
    if (writing_ && !queue_.empty()) ++keep;
    dropped.splice(dropped.end(), queue_, keep, queue_.end());
    for (auto& out : dropped) {
      if (out.written) out.written(false);
    }
    withSessions(server_, [this](auto& sessions) {
      if (role_ == Role::presenter) {
        sessions.presenterLeft(token_, this);
      } else {
        sessions.phoneLeft(token_, this);
      }
    });
  }

  websocket::stream<Stream> ws_;
  Server::Impl& server_;
  Role role_;
  std::string token_;
  std::string hash_;
  std::string address_;
  ConnectionSlot slot_;
  asio::steady_timer helloTimer_;
  beast::flat_buffer buffer_;
  std::string early_;  // the upgrade request and the bytes after it, while accepting
  // A list, not a deque: an empty deque already holds a 512-byte block, and
  // almost every connection's queue is empty almost all the time.
  std::list<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;  // of the messages in queue_
  bool opened_ = false;   // the handshake is done
  bool writing_ = false;  // the front of queue_ is being written
  bool closing_ = false;  // a close is queued
  bool finished_ = false;
  bool heard_ = false;  // the phone sent something
};

template <class Stream>
void start(Stream&& stream, Server::Impl& server, Upgrade upgrade, std::string address,
           Request req, std::string early, ConnectionSlot slot) {
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream), server, upgrade.role,
                                                     upgrade.token, std::move(address),
                                                     std::move(slot));
  if (upgrade.role == Role::presenter) {
    withSessions(server, [&](auto& sessions) { sessions.presenterJoining(upgrade.token, conn); });
  }
  conn->accept(std::move(req), std::move(early));
}

}  // namespace

void acceptWebSocket(PlainStream&& stream, Server::Impl& server, Upgrade upgrade,
                     std::string address, Request req, std::string early,
                     ConnectionSlot slot) {
  start(std::move(stream), server, std::move(upgrade), std::move(address), std::move(req),
        std::move(early), std::move(slot));
}

void acceptWebSocket(TlsStream&& stream, Server::Impl& server, Upgrade upgrade,
                     std::string address, Request req, std::string early,
                     ConnectionSlot slot) {
  start(std::move(stream), server, std::move(upgrade), std::move(address), std::move(req),
        std::move(early), std::move(slot));
}
