// Where the Redis engine connects: redis://[:PASSWORD@]HOST:PORT[/DB].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

struct RedisUrl {
  std::string host;
  std::uint16_t port = 6379;
  std::string password;  // empty: no AUTH
  unsigned db = 0;

  // HOST:PORT/DB, for log lines: never the password.
  std::string describe() const;
};

// Parses `text`. The port may be left out (6379); a user name before the
// colon is refused, since the AUTH of this engine takes a password only.
// The error message never repeats the password.
Result<RedisUrl> parseRedisUrl(std::string_view text);
