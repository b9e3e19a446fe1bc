// The two kinds of connection the server takes: plain TCP and TLS over it.
#pragma once

#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <utility>

// A type of its own rather than an alias, so that the WebSocket teardown
// below is the one its streams use.
class PlainStream : public boost::beast::tcp_stream {
 public:
  using boost::beast::tcp_stream::tcp_stream;

  // Called once when a WebSocket over this stream is over: its closing
  // handshake is done, or it failed a peer that broke the protocol.
  std::function<void()> onWebSocketEnd;
};
using TlsStream = boost::beast::ssl_stream<PlainStream>;

// Beast's teardown, run when a WebSocket is over, then waits for the peer to
// close TCP (and TLS), and the read that ends the connection completes only
// after it: with a peer that never closes, at the next timeout. These call
// onWebSocketEnd first, so that the rest of the service learns of the end at
// once, and leave Beast's teardown to give the close frame its chance to
// arrive, under whatever time limit onWebSocketEnd sets on the stream.
inline void webSocketEnded(PlainStream& stream) {
  if (auto ended = std::exchange(stream.onWebSocketEnd, nullptr)) ended();
}

template <class Handler>
void async_teardown(boost::beast::role_type role, PlainStream& stream, Handler&& handler) {
  webSocketEnded(stream);
  boost::beast::async_teardown(role, static_cast<boost::beast::tcp_stream&>(stream),
                               std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  webSocketEnded(stream.next_layer());
  boost::beast::async_teardown(role, stream, std::forward<Handler>(handler));
}
