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

// Accepts connections from now on, each served by an HTTP session.
void acceptConnections(Server::Impl& server);
