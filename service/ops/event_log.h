// The service's log: one line per event on standard error,
//   2025-01-02T03:04:05Z phone_claimed session=1a2b3c4d peer=192.0.2.7
// in UTC. Tokens and claim secrets never appear in it; a session is named by
// tokenHash (token.h).
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

using LogField = std::pair<std::string_view, std::string_view>;

// Writes the event name and its fields as one line with a single write.
// Control characters, blanks and bytes outside ASCII in a value are written
// as "\xNN", so that no value can split or forge a line.
void logEvent(std::string_view event, std::initializer_list<LogField> fields = {});
