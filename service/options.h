// The command line of clicker-service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "redis/redis_url.h"

struct Options {
  std::string host = "0.0.0.0";  // an IP address or a host name to resolve
  std::uint16_t port = 8080;     // 0 lets the system choose
  std::string tlsCert;           // PEM files; both empty for plain HTTP
  std::string tlsKey;
  std::optional<RedisUrl> redis;  // sessions shared through Redis
  bool help = false;
};

// Parses the arguments after the program name:
//   --listen ADDR:PORT (IPv6 addresses in brackets: [::]:8080)
//   --tls-cert FILE --tls-key FILE (both or neither)
//   --redis redis://[:PASSWORD@]HOST:PORT[/DB]
//   --help
// Each option also takes the form --name=VALUE. Any other argument is an
// error whose message names it.
Result<Options> parseOptions(const std::vector<std::string_view>& args);

// The text that --help prints.
std::string usage();
