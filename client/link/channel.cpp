#include "link/channel.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <exception>

#include "link/curl_handle.h"
#include "link/curl_stream.h"
#include "link/keepalive.h"
#include "link/proxy.h"
#include "link/url.h"
#include "base/log.h"

namespace websocket = boost::beast::websocket;

namespace {

// Beast's stream needs an executor for its asynchronous parts, which the
// client never uses; this context is never run.
boost::asio::io_context& idleContext() {
  static boost::asio::io_context context;
  return context;
}

Error badHandshake() { return Error("websocket: bad handshake"); }

}  // namespace

struct Channel::Impl {
  template <class... Args>
  explicit Impl(Args&&... args) : ws(std::forward<Args>(args)...) {}
  websocket::stream<CurlStream, false> ws;
};

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::~Channel() = default;

Result<std::unique_ptr<Channel>> dialChannel(const WebSocketDialer& dialer, std::string_view wsURL,
                                             const HeaderSet& headers) try {
  const auto deadline = CurlStream::Clock::now() + dialer.handshakeTimeout;
  auto parsed = parseURL(wsURL);
  if (!parsed) return std::unexpected(parsed.error());
  std::string httpScheme;
  if (parsed->scheme == "ws")
    httpScheme = "http";
  else if (parsed->scheme == "wss")
    httpScheme = "https";
  else
    return std::unexpected(Error("malformed ws or wss URL"));

  // libcurl makes the connection: TCP, the proxy, TLS. CONNECT_ONLY stops it
  // there and leaves the socket to us.
  auto easy = CurlEasy::open({.url = httpScheme + "://" + parsed->host + parsed->target,
                               .scheme = httpScheme,
                               .caFile = dialer.caFile,
                               .connectTimeout = dialer.handshakeTimeout,
                               .proxyUse = ProxyUse::tunnel});
  if (!easy) return std::unexpected(easy.error());
  CURL* h = easy->get();
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // Only HTTP/1.1 may be offered in ALPN: the upgrade is an HTTP/1.1 request.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An open channel waits for the service without limit; only TCP can tell
  // that the connection under it died.
  enableKeepalive(h);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return std::unexpected(Error(easy->errorText(rc)));
  curl_socket_t socket = CURL_SOCKET_BAD;
  rc = curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &socket);
  if (rc != CURLE_OK || socket == CURL_SOCKET_BAD)
    return std::unexpected(Error(curl_easy_strerror(rc == CURLE_OK ? CURLE_UNSUPPORTED_PROTOCOL : rc)));

  // Beast speaks WebSocket over that connection.
  auto impl = std::make_unique<Channel::Impl>(std::move(*easy), socket,
                                              idleContext().get_executor(), deadline,
                                              dialer.writeTimeout);
  auto& ws = impl->ws;
  ws.read_message_max(dialer.maxMessageBytes);
  ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
    req.erase(boost::beast::http::field::user_agent);
    req.set(boost::beast::http::field::connection, "Upgrade");
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  boost::system::error_code ec;
  ws.handshake(parsed->host, parsed->target, ec);
  if (ec) {
    // Failures of the connection keep their own text; anything the reply
    // did wrong (status, headers, accept key, a malformed head, a cut-off
    // reply) is a bad handshake.
    if (ec.category() == streamErrorCategory() && ec != StreamError::replyBodyNotRead)
      return std::unexpected(Error(ws.next_layer().failureText()));
    return std::unexpected(badHandshake());
  }
  ws.next_layer().channelOpen();
  return std::make_unique<Channel>(std::move(impl));
} catch (const std::exception& e) {
  return std::unexpected(Error(e.what()));
}

namespace {

std::string readErrorText(websocket::stream<CurlStream, false>& ws, boost::system::error_code ec) {
  const CurlStream& stream = ws.next_layer();
  // The close frame decides the text unless Beast failed on a frame in
  // front of it (the check sees a whole chunk before Beast reaches its end).
  const bool failedBeforeClose =
      ec.category() == make_error_code(websocket::error::closed).category() &&
      ec != websocket::error::closed;
  if (stream.closeFrame() && !failedBeforeClose)
    return closeErrorText(stream.closeFrame()->code, stream.closeFrame()->reason);
  if (ec == boost::asio::error::eof) return closeErrorText(1006, "unexpected EOF");
  if (ec == StreamError::protocolViolation) return "websocket: " + stream.failureText();
  if (ec.category() == streamErrorCategory()) return stream.failureText();
  if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
  if (ec == websocket::error::bad_frame_payload) return "websocket: invalid UTF-8 in text message";
  return "websocket: " + ec.message();
}

}  // namespace

Result<std::string> readMessage(Channel& conn) {
  std::optional<Error> failure;
  try {
    auto& ws = conn.impl().ws;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (!ec) return boost::beast::buffers_to_string(buffer.data());
    failure = Error(readErrorText(ws, ec));
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  logLine("Read: " + failure->message());
  return std::unexpected(std::move(*failure));
}

curl_socket_t channelSocket(Channel& conn) { return conn.impl().ws.next_layer().socket(); }
