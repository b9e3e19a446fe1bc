// The command channel: a WebSocket connection to the pairing service on which
// the service sends commands and the client sends nothing but control replies.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/http_client.h"
#include "base/error.h"

// Extra request headers of the opening handshake: name, value.
using HeaderSet = std::vector<std::pair<std::string, std::string>>;

// An open channel. Destroying it drops the connection: no close frame of the
// client's own is sent and none is waited for.
class Channel {
 public:
  struct Impl;
  explicit Channel(std::unique_ptr<Impl> impl);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the channel at `wsURL` ("ws://host/ws" or "wss://host/ws"): libcurl
// connects (proxy from the environment, see proxy.h; TLS for wss with the
// host name checked), then the WebSocket upgrade is made with `headers` added
// and no extensions or subprotocols offered. The whole dial ends after
// dialer.handshakeTimeout. The connection has TCP keepalive (see
// keepalive.h), so that a dead one fails the read in time. Errors: libcurl's
// text for the connection, proxy and TLS; "proxy: unknown scheme: S"; "i/o
// timeout"; and for any reply but a valid 101 switch to WebSocket,
// "websocket: bad handshake".
Result<std::unique_ptr<Channel>> dialChannel(const WebSocketDialer& dialer, std::string_view wsURL,
                                             const HeaderSet& headers);

// The payload of the next whole data message on `conn`, text or binary alike,
// possibly empty. Pings are answered with pongs and the read goes on; a close
// frame is answered and ends the read. On failure writes the log line "Read:
// " and the error's text, and returns that error:
// - "websocket: close CODE (NAME): REASON" after the peer's close frame
//   (1005 when it had no code), or 1006 with "unexpected EOF" when the stream
//   ended without one;
// - "websocket: " and the violation's text for a frame that breaks the
//   protocol (see FrameCheck), after a close frame 1002 telling the peer so;
// - "websocket: read limit exceeded" for a message larger than the dialer's
//   maxMessageBytes (close 1009 sent);
// - network and TLS errors with their own texts.
Result<std::string> readMessage(Channel& conn);

// The socket of the channel's connection, to look at its options.
curl_socket_t channelSocket(Channel& conn);
