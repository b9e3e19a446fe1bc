// Settings of the connections the client opens to the pairing service: the
// token request and the command channel's dial.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The token request's HTTP client.
struct HttpClient {
  // Trusted roots: empty for the system's own (always in production); tests
  // hand a PEM file with their own CA.
  std::string caFile;
  // Name resolution, connection, proxy and TLS handshake together.
  std::chrono::milliseconds connectTimeout{30'000};
  // A transfer that receives no byte for this long fails, so that a service
  // that never answers cannot hold start-up forever (whole seconds).
  std::chrono::seconds stallTimeout{60};
  // The largest reply body read; a larger one fails.
  std::size_t maxBodyBytes = 1 << 20;
};

// The command channel's dialer.
struct WebSocketDialer {
  // Trusted roots, as for HttpClient.
  std::string caFile;
  // The whole dial: connection, proxy, TLS and the upgrade.
  std::chrono::milliseconds handshakeTimeout{45'000};
  // Each write once the channel is open (the pong and close replies).
  std::chrono::milliseconds writeTimeout{1'000};
  // The largest message read; a larger one fails the read.
  std::size_t maxMessageBytes = 1 << 20;
};
