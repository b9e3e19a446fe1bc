// The command line of clicker-service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct Options {
  std::string host = "0.0.0.0";  // an IP address or a host name to resolve
  std::uint16_t port = 8080;     // 0 lets the system choose
  std::string tlsCert;           // PEM files; both empty for plain HTTP
  std::string tlsKey;
  // How long the controlling phone must be away before another phone that
  // asks takes over without its consent.
  std::chrono::seconds takeoverGrace{60};
  bool help = false;
};

// Parses the arguments after the program name:
//   --listen ADDR:PORT (IPv6 addresses in brackets: [::]:8080)
//   --tls-cert FILE --tls-key FILE (both or neither)
//   --takeover-grace SECONDS (1 to 86400)
//   --help
// Each option also takes the form --name=VALUE. Any other argument is an
// error whose message names it.
Result<Options> parseOptions(const std::vector<std::string_view>& args);

// The text that --help prints.
std::string usage();
