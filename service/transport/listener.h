// The listening socket of the server: its TLS files, the address it binds
// and the loop that accepts connections.
#pragma once

#include "error.h"
#include "server_state.h"

// Loads the certificate chain and key named in the configuration, if any.
Status loadTls(Server::Impl& server);

// Resolves the configured host and binds and listens on it; the port bound
// is stored in `server.port`.
Status listen(Server::Impl& server);

// Accepts connections from now on, each served by an HTTP session on the
// next I/O thread in turn (the acceptor itself is on the first one). A
// connection over the caps of the configuration is closed at once; when
// none can be accepted (out of descriptors), accepting pauses a while.
void acceptConnections(Server::Impl& server);

// The cap on connections in all for a process that may open
// `descriptorLimit` descriptors: room is left for the listener, the log,
// TLS files and the like.
std::size_t connectionCap(std::uint64_t descriptorLimit);
