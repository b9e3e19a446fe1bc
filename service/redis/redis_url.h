// Where the Redis engine connects: redis://[:PASSWORD@]HOST:PORT[/DB], or
// the master that Redis Sentinel names, wherever a failover has put it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct RedisAddress {
  std::string host;
  std::uint16_t port = 0;

  // HOST:PORT, [HOST]:PORT for IPv6.
  std::string describe() const;
  bool operator==(const RedisAddress&) const = default;
};

// The sentinels that watch one master: asked in turn which address the
// master `master` has now.
struct RedisSentinels {
  std::vector<RedisAddress> addresses;
  std::string master;
  std::string password;  // the sentinels' own (their requirepass); empty: no AUTH
};

struct RedisUrl {
  std::string host;  // unused with sentinels
  std::uint16_t port = 6379;
  std::string password;  // of the master; empty: no AUTH
  unsigned db = 0;
  std::optional<RedisSentinels> sentinels;

  // HOST:PORT/DB, or "master NAME via HOST:PORT,HOST:PORT/DB", for log
  // lines: never a password.
  std::string describe() const;
};

// HOST:PORT[,HOST:PORT...] (IPv6 in brackets), the port left out being
// `defaultPort`; at least one address.
Result<std::vector<RedisAddress>> parseRedisAddresses(std::string_view text,
                                                      std::uint16_t defaultPort);

// Parses `text`. The port may be left out (6379); a user name before the
// colon is refused, since the AUTH of this engine takes a password only.
// The error message never repeats the password.
Result<RedisUrl> parseRedisUrl(std::string_view text);
