// The WebSocket of a presenter or a phone, once its HTTP request has been
// routed (routes.h). It appears to the hub as a Peer.
#pragma once

#include <string>

#include "routes.h"
#include "connection_context.h"
#include "streams.h"

// Accepts the WebSocket that `upgrade` asks for on `stream`, `req` being the
// upgrade request and `early` the bytes read after it (frames the client sent
// without waiting for the handshake), and serves it until it closes. A
// presenter holds its place in the session from this call on.
void acceptWebSocket(PlainStream&& stream, ConnectionContext& server, Upgrade upgrade,
                     std::string address, Request req, std::string early,
                     ConnectionSlot slot);
void acceptWebSocket(TlsStream&& stream, ConnectionContext& server, Upgrade upgrade,
                     std::string address, Request req, std::string early,
                     ConnectionSlot slot);
