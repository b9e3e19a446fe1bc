// Everything that touches Boost.Beast and Asio lives in this one file, to keep
// the build quick. One thread runs the io_context; the hub is only ever
// called from it, so nothing here takes a lock.
#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "event_log.h"
#include "page.h"
#include "token.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct Server::Impl {
  explicit Impl(ServerConfig c)
      : config(std::move(c)),
        hub(config.clock ? *config.clock : steadyClock, config.limits, metrics) {}

  // Declared in the order that lets each be destroyed safely: the hub holds
  // connections, so it goes before the io_context; TLS streams still pending
  // in the io_context refer to the TLS context, so that goes after it.
  ServerConfig config;
  SteadyClock steadyClock;
  Metrics metrics;
  std::optional<ssl::context> tls;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  asio::steady_timer sweepTimer{ioc};
  Hub hub;
  std::atomic<std::size_t> webSockets{0};  // WebSocket connections in existence
  std::uint16_t port = 0;
  std::thread thread;
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// The token of "Authorization: Bearer TOKEN", or "" when the header is
// missing or of another scheme.
std::string bearerToken(std::string_view header) {
  constexpr std::string_view scheme = "Bearer";
  if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme) ||
      header[scheme.size()] != ' ') {
    return "";
  }
  header.remove_prefix(scheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return std::string(header);
}

// TOKEN from "/slide/TOKEN" followed by `suffix`, or nullopt for any other path.
std::optional<std::string> slideToken(std::string_view path, std::string_view suffix) {
  constexpr std::string_view prefix = "/slide/";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  if (path.size() < suffix.size()) return std::nullopt;
  path.remove_suffix(suffix.size());
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

// Whether the browser says that the page which opens this WebSocket came from
// this very service: its Origin names the host the request was sent to.
bool sameOrigin(const Request& req) {
  std::string_view origin = req[http::field::origin];
  std::string_view host = req[http::field::host];
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme) && iequals(origin.substr(scheme.size()), host)) return true;
  }
  return false;
}

enum class Role { presenter, phone };

std::string_view roleName(Role r) { return r == Role::presenter ? "presenter" : "phone"; }

// One WebSocket, the presenter's or a phone's. Messages it is asked to send
// are written one after another in the order given; a close goes out after
// everything queued before it.
template <class Stream>
class WsConnection final : public Peer, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, Server::Impl& server, Role role, std::string token,
               std::string address)
      : ws_(std::move(stream)),
        server_(server),
        role_(role),
        token_(std::move(token)),
        hash_(tokenHash(token_)),
        address_(std::move(address)),
        helloTimer_(ws_.get_executor()) {
    ++server_.webSockets;
  }
  ~WsConnection() override { --server_.webSockets; }

  void accept(Request req) {
    const ServerConfig& config = server_.config;
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = config.handshakeTimeout;
    timeout.idle_timeout = 2 * config.pingInterval;  // a ping at half of it
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "clicker-service"); }));
    ws_.read_message_max(role_ == Role::phone ? config.phoneMessageLimit : 4096);
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  void send(std::string text, std::function<void(bool)> written) override {
    if (finished_ || closing_) {
      if (written) asio::post(ws_.get_executor(), [w = std::move(written)] { w(false); });
      return;
    }
    queue_.push_back({std::move(text), std::move(written), std::nullopt});
    pump();
  }

  void close(std::uint16_t code, std::string reason) override {
    if (finished_ || closing_) return;
    closing_ = true;
    helloTimer_.cancel();
    queue_.push_back({{}, {}, websocket::close_reason(static_cast<websocket::close_code>(code), reason)});
    pump();
  }

 private:
  struct Outgoing {
    std::string text;
    std::function<void(bool)> written;
    std::optional<websocket::close_reason> close;
  };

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
      server_.hub.presenterJoined(token_, this);
    } else {
      logEvent("phone_connected", {{"session", hash_}, {"peer", address_}});
      helloTimer_.expires_after(server_.config.helloTimeout);
      helloTimer_.async_wait([weak = this->weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->heard_ || self->finished_) return;
        self->server_.metrics.refused(Refusal::timeout);
        logEvent("phone_refused", {{"reason", "no_hello"}, {"session", self->hash_}});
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
        server_.metrics.refused(Refusal::messageTooBig);
        logEvent("websocket_closed",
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
      server_.hub.phoneMessage(token_, this->shared_from_this(), text);
    }
    read();
  }

  void pump() {
    if (writing_ || queue_.empty() || !opened_ || finished_) return;
    writing_ = true;
    Outgoing& out = queue_.front();
    auto self = this->shared_from_this();
    if (out.close) {
      // The pending read ends when the peer answers the close (or the
      // closing handshake times out), and that ends the connection.
      ws_.async_close(*out.close, [self](error_code) {
        self->writing_ = false;
        self->queue_.pop_front();
      });
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(out.text), [self](error_code ec, std::size_t) {
      self->writing_ = false;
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
    std::deque<Outgoing> dropped;
    auto keep = queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0);
    dropped.assign(std::make_move_iterator(keep), std::make_move_iterator(queue_.end()));
    queue_.erase(keep, queue_.end());
    for (auto& out : dropped) {
      if (out.written) out.written(false);
    }
    if (role_ == Role::presenter) {
      server_.hub.presenterLeft(token_, this);
    } else {
      server_.hub.phoneLeft(token_, this);
    }
  }

  websocket::stream<Stream> ws_;
  Server::Impl& server_;
  Role role_;
  std::string token_;
  std::string hash_;
  std::string address_;
  asio::steady_timer helloTimer_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  bool opened_ = false;   // the handshake is done
  bool writing_ = false;  // the front of queue_ is being written
  bool closing_ = false;  // a close is queued
  bool finished_ = false;
  bool heard_ = false;  // the phone sent something
};

// One HTTP connection: reads requests one after another and answers them,
// until it is upgraded to a WebSocket or closed.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Server::Impl& server, std::string address)
      : stream_(std::move(stream)), server_(server), address_(std::move(address)) {}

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
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
      server_.metrics.refused(Refusal::requestTooLarge);
      logEvent("request_refused", {{"reason", "too_large"}, {"peer", address_}});
      auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                    : http::status::payload_too_large;
      return write(plain(status, "request too large\n"), /*close=*/true);
    }
    if (ec == beast::error::timeout) {
      // A connection that sent nothing more is simply closed; one stuck in
      // the middle of a request is a refusal worth counting.
      if (parser_->got_some()) {
        server_.metrics.refused(Refusal::timeout);
        logEvent("request_refused", {{"reason", "timeout"}, {"peer", address_}});
      }
      return;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        server_.metrics.refused(Refusal::badRequest);
        logEvent("request_refused", {{"reason", "bad_request"}, {"peer", address_}});
        return write(plain(http::status::bad_request, "bad request\n"), /*close=*/true);
      }
      return;  // the connection failed: nothing to answer
    }
    route();
  }

  void route() {
    const Request& req = parser_->get();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));

    if (websocket::is_upgrade(req)) {
      if (path == "/ws") return presenterUpgrade();
      if (auto token = slideToken(path, "/ws")) return phoneUpgrade(*token);
      return write(plain(http::status::not_found, "not found\n"), /*close=*/true);
    }
    bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
      server_.metrics.refused(Refusal::badRequest);
      auto res = plain(http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "GET, HEAD");
      return write(std::move(res));
    }
    if (path == "/token") return issueToken(head);
    if (path == "/healthz") return write(plain(http::status::ok, "ok\n"));
    if (path == "/metrics") {
      auto res = plain(http::status::ok, server_.metrics.render(server_.hub.gauges()));
      res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      return write(std::move(res));
    }
    if (const PageFile* file = staticFile(path)) {
      return write(page(http::status::ok, *file));
    }
    if (auto token = slideToken(path, "")) {
      if (server_.hub.sessionLive(*token)) {
        if (!head) logEvent("page_served", {{"session", tokenHash(*token)}, {"peer", address_}});
        return write(page(http::status::ok, phonePage()));
      }
      server_.metrics.refused(Refusal::unknownSession);
      logEvent("page_refused",
               {{"reason", "unknown_session"}, {"session", tokenHash(*token)}, {"peer", address_}});
      return write(page(http::status::not_found, notFoundPage()));
    }
    write(plain(http::status::not_found, "not found\n"));
  }

  void issueToken(bool head) {
    if (head) {
      auto res = plain(http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "GET");
      return write(std::move(res));
    }
    auto token = server_.hub.openSession(address_);
    if (token) {
      auto res = plain(http::status::ok, nlohmann::json{{"id", *token}}.dump());
      res.set(http::field::content_type, "application/json");
      return write(std::move(res));
    }
    switch (token.error()) {
      case Refusal::tokenRateLimited: {
        auto res = plain(http::status::too_many_requests, "too many token requests\n");
        res.set(http::field::retry_after, "60");
        return write(std::move(res));
      }
      case Refusal::sessionCap:
        return write(plain(http::status::service_unavailable, "too many sessions\n"));
      default:
        return write(plain(http::status::internal_server_error, "internal error\n"));
    }
  }

  void presenterUpgrade() {
    std::string token = bearerToken(parser_->get()[http::field::authorization]);
    if (auto refusal = server_.hub.checkPresenter(token)) {
      if (*refusal == Refusal::presenterTaken) {
        return write(plain(http::status::conflict, "the session already has a presenter\n"),
                     /*close=*/true);
      }
      auto res = plain(http::status::unauthorized, "unknown or expired token\n");
      res.set(http::field::www_authenticate, "Bearer");
      return write(std::move(res), /*close=*/true);
    }
    auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream_), server_,
                                                       Role::presenter, token, address_);
    server_.hub.presenterJoining(token, conn);
    conn->accept(parser_->release());
  }

  void phoneUpgrade(const std::string& token) {
    if (!server_.hub.sessionLive(token)) {
      server_.metrics.refused(Refusal::unknownSession);
      logEvent("phone_refused",
               {{"reason", "unknown_session"}, {"session", tokenHash(token)}, {"peer", address_}});
      return write(plain(http::status::not_found, "unknown or expired session\n"), /*close=*/true);
    }
    if (!sameOrigin(parser_->get())) {
      server_.metrics.refused(Refusal::badOrigin);
      logEvent("phone_refused",
               {{"reason", "bad_origin"}, {"session", tokenHash(token)}, {"peer", address_}});
      return write(plain(http::status::forbidden, "cross-origin request refused\n"),
                   /*close=*/true);
    }
    auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream_), server_, Role::phone,
                                                       token, address_);
    conn->accept(parser_->release());
  }

  Response plain(http::status status, std::string body) {
    Response res{status, parser_->get().version()};
    res.set(http::field::server, "clicker-service");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
  }

  Response page(http::status status, const PageFile& file) {
    Response res = plain(status, std::string(file.body));
    res.set(http::field::content_type, file.contentType);
    return res;
  }

  // Sends `res` with the headers every answer carries, then reads the next
  // request (or closes, when either side asked for that).
  void write(Response res, bool close = false) {
    const Request& req = parser_->get();
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(!close && req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays
    res_ = std::move(res);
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
  Server::Impl& server_;
  std::string address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
};

void acceptNext(Server::Impl& s);

void onAccepted(Server::Impl& s, error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or the like: wait a little instead of spinning.
    logEvent("accept_failed", {{"error", ec.message()}});
    s.acceptRetry.expires_after(std::chrono::milliseconds(100));
    s.acceptRetry.async_wait([&s](error_code ec) {
      if (!ec) acceptNext(s);
    });
    return;
  }
  error_code ignored;
  std::string address = socket.remote_endpoint(ignored).address().to_string();
  if (s.tls) {
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *s.tls), s,
                                             std::move(address))
        ->start();
  } else {
    std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), s,
                                               std::move(address))
        ->start();
  }
  acceptNext(s);
}

void acceptNext(Server::Impl& s) {
  s.acceptor.async_accept(
      [&s](error_code ec, tcp::socket socket) { onAccepted(s, ec, std::move(socket)); });
}

void sweepLater(Server::Impl& s) {
  s.sweepTimer.expires_after(s.config.sweepInterval);
  s.sweepTimer.async_wait([&s](error_code ec) {
    if (ec) return;
    s.hub.sweep();
    sweepLater(s);
  });
}

Status loadTls(Server::Impl& s) {
  const ServerConfig& c = s.config;
  if (c.tlsCert.empty()) return std::nullopt;
  s.tls.emplace(ssl::context::tls_server);
  error_code ec;
  s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                     ec);
  if (!ec) s.tls->use_certificate_chain_file(c.tlsCert, ec);
  if (ec) return Error("TLS certificate " + c.tlsCert + ": " + ec.message());
  s.tls->use_private_key_file(c.tlsKey, ssl::context::pem, ec);
  if (ec) return Error("TLS key " + c.tlsKey + ": " + ec.message());
  return std::nullopt;
}

Result<tcp::endpoint> resolve(Server::Impl& s) {
  error_code ec;
  auto address = asio::ip::make_address(s.config.host, ec);
  if (!ec) return tcp::endpoint(address, s.config.port);
  tcp::resolver resolver(s.ioc);
  auto results = resolver.resolve(s.config.host, std::to_string(s.config.port), ec);
  if (ec || results.empty()) {
    return std::unexpected(Error("cannot resolve " + s.config.host + ": " +
                                 (ec ? ec.message() : std::string("no address"))));
  }
  return results.begin()->endpoint();
}

Status listen(Server::Impl& s) {
  auto endpoint = resolve(s);
  if (!endpoint) return endpoint.error();
  std::string where = endpoint->address().to_string() + ":" + std::to_string(endpoint->port());
  error_code ec;
  s.acceptor.open(endpoint->protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(*endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen on " + where + ": " + ec.message());
  s.port = s.acceptor.local_endpoint(ec).port();
  return std::nullopt;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  if (Status s = loadTls(*impl)) return std::unexpected(*s);
  if (Status s = listen(*impl)) return std::unexpected(*s);
  acceptNext(*impl);
  sweepLater(*impl);
  impl->thread = std::thread([s = impl.get()] {
    try {
      s->ioc.run();
    } catch (const std::exception& e) {
      logEvent("server_failed", {{"error", e.what()}});
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::beginStop() {
  asio::post(impl_->ioc, [s = impl_.get()] {
    error_code ignored;
    s->acceptor.close(ignored);
    s->acceptRetry.cancel();
    s->sweepTimer.cancel();
    s->hub.shutdown();
  });
}

bool Server::drained() const { return impl_->webSockets == 0; }

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
}
