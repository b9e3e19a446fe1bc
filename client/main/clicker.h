// Start-up, the main loop and the way out of one run of the client.
#pragma once

#include <string>
#include <string_view>

#include "link/http_client.h"

// "wss" when `httpScheme` is "https" (letter case ignored), else "ws".
std::string wsSchemeForHTTP(std::string_view httpScheme);

// One run against the pairing service at `baseURL` (scheme and host only):
// raw mode, token, QR screen, command channel, then commands until the
// channel fails or closes. Every way out drops the channel, restores the
// console and returns 0; every failure is one log line on standard error.
int runClicker(std::string_view baseURL);

// The same with the given connection settings (tests hand their own CA).
int runClicker(std::string_view baseURL, const HttpClient& client, const WebSocketDialer& dialer);
