/*
 * Reads the command line into an Options value and supplies a fixed help text. parseOptions walks
 * the arguments once, pairs each option with its value and stores it; --listen goes through
 * parseListen, which splits host and port, and --redis through parseRedisUrl. The first error ends
 * the walk, and the check that spans two options runs after it, when all the arguments are in.
 */
#include "options.h"

#include <charconv>

namespace {

Status parseListen(std::string_view value, Options& out) {
  std::string_view host;
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      return Error("--listen: expected [ADDRESS]:PORT, got \"" + std::string(value) + "\"");
    }
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("--listen: expected ADDRESS:PORT, got \"" + std::string(value) + "\"");
    }
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  // Parsed into a type wider than the port, so that 70000 is refused by the range check instead of
  // being cut to 4464 by the cast.
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // Comparing end with the end of the text refuses a tail: 80x would otherwise pass as 80.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      number > 65535) {
    return Error("--listen: expected ADDRESS:PORT, got \"" + std::string(value) + "\"");
  }
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(number);
  return std::nullopt;
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    // The last else below relies on this list: it takes whatever name is left for --tls-key, so a
    // name added here needs a branch of its own.
    if (name != "--listen" && name != "--tls-cert" && name != "--tls-key" && name != "--redis") {
      return std::unexpected(Error("unknown argument \"" + std::string(arg) + "\""));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(Error(std::string(name) + ": missing value"));
      }
      // Moves i past the value, so that it is not read as an option in the next round.
      value = args[++i];
    }
    if (name == "--listen") {
      if (Status s = parseListen(*value, options)) return std::unexpected(*s);
    } else if (name == "--redis") {
      auto url = parseRedisUrl(*value);
      if (!url) return std::unexpected(url.error());
      options.redis = std::move(*url);
    } else if (name == "--tls-cert") {
      options.tlsCert = std::string(*value);
    } else {
      options.tlsKey = std::string(*value);
    }
  }
  // An empty value counts as not given.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return std::unexpected(Error("--tls-cert and --tls-key go together"));
  }
  return options;
}

std::string usage() {
  // The names and defaults are written out by hand, so a change to parseOptions or to the defaults
  // in Options needs the same change here.
  return "Usage: clicker-service [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]\n"
         "                       [--redis redis://[:PASSWORD@]HOST:PORT[/DB]]\n"
         "\n"
         "The pairing service of clicker: issues pairing tokens, serves the phone\n"
         "page and relays the phone's commands to the presenting PC.\n"
         "\n"
         "  --listen ADDR:PORT  where to listen (default 0.0.0.0:8080; [::]:8080 for IPv6;\n"
         "                      port 0 lets the system choose)\n"
         "  --tls-cert FILE     certificate chain (PEM) for HTTPS and WSS\n"
         "  --tls-key FILE      private key (PEM) of that certificate\n"
         "  --redis URL         keep the sessions in Redis, shared by every instance\n"
         "                      that uses it (also CLICKER_SERVICE_REDIS); without it\n"
         "                      they live in this process\n"
         "  --help              show this text\n"
         "\n"
         "Without --tls-cert and --tls-key the service speaks plain HTTP, for running\n"
         "behind a reverse proxy that terminates TLS. Logs go to standard error.\n";
}
