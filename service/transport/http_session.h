// One HTTP connection: reads requests one after another and answers them
// (routes.h), until it is upgraded to a WebSocket or closed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "connection_context.h"

// Serves the connection on `socket` from `address`, over TLS when the
// server has a TLS context.
void startHttpSession(boost::asio::ip::tcp::socket socket, ConnectionContext& server,
                      std::string address, ConnectionSlot slot);
