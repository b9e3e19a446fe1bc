// Pairing tokens and claim secrets: random, unguessable, safe in a URL path.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// 128 bits from the operating system's random source, base64url without
// padding: 22 characters of A-Z a-z 0-9 "-" "_". Fails only when the random
// source does.
Result<std::string> randomToken();

// `bytes` in base64url (RFC 4648, section 5) without "=" padding.
std::string base64url(std::string_view bytes);

// A short, stable name for a token in log lines: the first 8 hex digits of
// its SHA-256. It correlates lines without revealing the token.
std::string tokenHash(std::string_view token);

// The id of `token`'s session where it is stored (session_store.h): all 64
// hex digits of its SHA-256, so that the store never holds a token.
std::string sessionId(std::string_view token);

// Compares two secrets in time that depends only on their lengths.
bool secretsEqual(std::string_view a, std::string_view b);
