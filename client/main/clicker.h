// Start-up, the main loop and the way out of one run of the client.
#pragma once

#include <string>
#include <string_view>

// "wss" when `httpScheme` is "https" (letter case ignored), else "ws".
std::string wsSchemeForHTTP(std::string_view httpScheme);

// One run against the pairing service at `baseURL` (scheme and host only):
// raw mode, token, QR screen, command channel, then commands until the
// channel fails or closes. Every way out restores the console and returns 0.
int runClicker(std::string_view baseURL);
