// The command line of clicker-service.
//
// Every setting is an option --NAME VALUE (or --NAME=VALUE), and can also
// come from the environment variable CLICKER_SERVICE_NAME (upper case, '-'
// as '_'), for service managers; the command line wins over the environment.
// The options are:
//   --listen ADDR:PORT (IPv6 addresses in brackets: [::]:8080)
//   --tls-cert FILE --tls-key FILE (both or neither)
//   --redis redis://[:PASSWORD@]HOST:PORT[/DB] (sessions shared through Redis),
//   or --redis-sentinel HOST:PORT,... with --redis-master NAME (and
//   --redis-password, --redis-db, --redis-sentinel-password)
//   every limit of ServerConfig and HubLimits: counts and sizes as whole
//   numbers, durations with a unit (500ms, 10s, 10m, 1h)
//   --help
// usage() lists them all with their defaults.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "server.h"

struct Options {
  ServerConfig server;  // where to listen, TLS and every limit
  bool help = false;
};

// Looks up an environment variable by name; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process.
std::optional<std::string> processEnvironment(const std::string& name);

// The environment variable that holds option `name` (given without the
// leading dashes): "max-sessions" -> "CLICKER_SERVICE_MAX_SESSIONS".
std::string environmentName(std::string_view name);

// Parses the arguments after the program name, over the values found in
// `environment` (none if it is empty). Any unknown argument or bad value is
// an error whose message names the option or variable.
Result<Options> parseOptions(const std::vector<std::string_view>& args,
                             const Environment& environment = {});

// The text that --help prints.
std::string usage();
