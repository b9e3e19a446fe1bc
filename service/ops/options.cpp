/*
 * Turns environment variables and command-line arguments into a ServerConfig, and writes the help,
 * all from one table of options. An entry couples a name with a setter that checks and stores a
 * value and, where the default may be printed, a function that formats it; small factories build
 * the entries that follow a common pattern. parseOptions runs the setters for the environment
 * first and for the arguments second, so a later value overwrites an earlier one, and then checks
 * the rules that span several options. usage walks the same table over a default configuration.
 */
#include "options.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

using std::chrono::milliseconds;

// Values are parsed into the configuration; a failure is a message that the
// caller prefixes with the option's or the variable's name.
using Setter = std::function<std::optional<std::string>(std::string_view value, ServerConfig&)>;

// One row of the table. Its texts are views, so what they point to must outlive the table, as
// string literals do.
struct Option {
  std::string_view name;  // without the leading dashes
  std::string_view value;  // what the value is, for --help
  std::string_view help;
  // Returns nothing on success. The setters here write only after the value has passed, so a
  // refused value leaves the field as it was.
  Setter set;
  // Empty where no default is printed; usage() tests it first, as calling an empty std::function
  // throws.
  std::function<std::string(ServerConfig&)> shown;  // the default, for --help
};

std::string quoted(std::string_view value) {
  // Appended piece by piece: g++ 12's -Wrestrict misreads `"\"" + string` at -O2.
  std::string text = "\"";
  text += value;
  text += '"';
  return text;
}

// Accepts digits only, over the whole text: from_chars takes no leading space or plus sign, and no
// minus for an unsigned type, and the check of end refuses a tail. So 42 gives 42, while -1, 4x,
// an empty text and 18446744073709551616 (one above the 64-bit maximum) give nullopt.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A count or a size: a whole number from 1 up to what the field holds.
template <class Field>
Option count(std::string_view name, std::string_view value, std::string_view help,
             Field& (*field)(ServerConfig&)) {
  return {name, value, help,
          [field](std::string_view text, ServerConfig& c) -> std::optional<std::string> {
            auto n = wholeNumber(text);
            // The range is tested on the 64-bit number, before the cast: in an unsigned 32-bit
            // field 4294967297 would otherwise be stored as 1.
            if (!n || *n < 1 || *n > std::numeric_limits<Field>::max()) {
              return "expected a whole number from 1 to " +
                     std::to_string(std::numeric_limits<Field>::max()) + ", got " + quoted(text);
            }
            field(c) = static_cast<Field>(*n);
            return std::nullopt;
          },
          [field](ServerConfig& c) { return std::to_string(field(c)); }};
}

struct Unit {
  std::string_view suffix;
  milliseconds size;
};
// Largest first: showDuration takes the first unit that divides the duration, so another order
// would change what it prints. parseDuration compares whole suffixes and does not depend on the
// order.
constexpr Unit units[] = {{"h", std::chrono::hours(1)},
                          {"m", std::chrono::minutes(1)},
                          {"s", std::chrono::seconds(1)},
                          {"ms", milliseconds(1)}};

// "10s", "500ms", "10m", "1h": more than zero, and short enough for any clock.
std::optional<milliseconds> parseDuration(std::string_view text) {
  // Splits at the first character that is not a digit: 500ms becomes 500 and ms. Digits alone, or
  // an empty text, have no unit and are refused; a bare ms gets past this test but fails below,
  // because its number is empty.
  auto digits = text.find_first_not_of("0123456789");
  if (digits == std::string_view::npos) return std::nullopt;
  auto n = wholeNumber(text.substr(0, digits));
  std::string_view suffix = text.substr(digits);
  for (const Unit& unit : units) {
    if (suffix != unit.suffix) continue;
    // Kept within what a nanosecond clock can add to its present time.
    constexpr auto most = std::chrono::duration_cast<milliseconds>(std::chrono::hours(24 * 365 * 100));
    // Dividing the limit by the unit, instead of multiplying first, keeps the product from
    // overflowing. The limit is 876000 hours, so 876000h is accepted and 876001h refused.
    if (!n || *n < 1 || *n > std::uint64_t(most / unit.size)) return std::nullopt;
    return milliseconds(*n * unit.size.count());
  }
  return std::nullopt;
}

// In the largest unit that shows it exactly.
std::string showDuration(milliseconds d) {
  // 90000 ms is no whole number of hours or minutes, so it comes out as 90s; 120000 ms comes out
  // as 2m.
  for (const Unit& unit : units) {
    if (d.count() % unit.size.count() == 0) {
      return std::to_string(d / unit.size) + std::string(unit.suffix);
    }
  }
  return std::to_string(d.count()) + "ms";
}

template <class Field>
Option duration(std::string_view name, std::string_view help, Field& (*field)(ServerConfig&)) {
  return {name, "DURATION", help,
          [field](std::string_view text, ServerConfig& c) -> std::optional<std::string> {
            auto d = parseDuration(text);
            if (!d) {
              return "expected a duration such as 500ms, 10s, 10m or 1h, got " + quoted(text);
            }
            // duration_cast rounds toward zero, so a field coarser than a millisecond drops the
            // rest: 1500ms in a field of seconds would become 1s.
            field(c) = std::chrono::duration_cast<Field>(*d);
            return std::nullopt;
          },
          [field](ServerConfig& c) {
            return showDuration(std::chrono::duration_cast<milliseconds>(field(c)));
          }};
}

// Splits the address from the port and writes to the configuration only when both parts are good.
// The host is not resolved or checked here beyond being non-empty.
std::optional<std::string> parseListen(std::string_view value, ServerConfig& out) {
  std::string_view host;
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    // The size is tested before the character after the bracket is read, so [::1] with nothing
    // behind it is an error and not a read past the end.
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      return "expected [ADDRESS]:PORT, got " + quoted(value);
    }
    // In [::1]:8080 the closing bracket is at index 4, so the host is the three characters from 1
    // and the port starts at 6.
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return "expected ADDRESS:PORT, got " + quoted(value);
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  auto number = wholeNumber(port);
  // Port 0 passes, and 65535 is the most that 16 bits hold, so the cast below loses nothing. An
  // empty port has already failed in wholeNumber.
  if (host.empty() || !number || *number > 65535) {
    return "expected ADDRESS:PORT, got " + quoted(value);
  }
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(*number);
  return std::nullopt;
}

std::string showListen(ServerConfig& c) {
  // A host with a colon gets brackets, so that the result has the form parseListen takes: ::1 and
  // 8080 give [::1]:8080.
  bool v6 = c.host.find(':') != std::string::npos;
  return (v6 ? "[" + c.host + "]" : c.host) + ":" + std::to_string(c.port);
}

// Stores the path without opening the file, so a missing file is not noticed while the options are
// parsed.
Option file(std::string_view name, std::string_view help, std::string ServerConfig::*field) {
  return {name, "FILE", help,
          [field](std::string_view text, ServerConfig& c) -> std::optional<std::string> {
            c.*field = std::string(text);
            return std::nullopt;
          },
          nullptr};
}

// A value taken as it is, never shown by --help (it may be a secret).
Option text(std::string_view name, std::string_view value, std::string_view help,
            std::string& (*field)(ServerConfig&)) {
  return {name, value, help,
          [field](std::string_view text, ServerConfig& c) -> std::optional<std::string> {
            field(c) = std::string(text);
            return std::nullopt;
          },
          nullptr};
}

// Makes `c.redis` of --redis-sentinel and its companions; says what is
// wrong with them, or nothing.
std::optional<std::string> sentinelTarget(ServerConfig& c) {
  const auto& s = c.redisSentinel;
  // db is an optional number, so an explicit --redis-db 0 counts as given, while a companion text
  // set to the empty string does not.
  bool companions = !s.master.empty() || !s.password.empty() || s.db || !s.sentinelPassword.empty();
  if (s.addresses.empty()) {
    if (!companions) return std::nullopt;
    return "--redis-master, --redis-password, --redis-db and --redis-sentinel-password go with "
           "--redis-sentinel (a --redis URL holds its own password and database)";
  }
  // Until now only --redis has filled c.redis, so a value here means that both were given. For the
  // same reason this function must run once: a second call would find its own result and fail.
  if (c.redis) return "--redis and --redis-sentinel: give one of them";
  if (s.master.empty()) return "--redis-sentinel needs --redis-master NAME";
  RedisUrl url;
  // The master is known by name and not by address, so host and port are blanked and the sentinel
  // list stands in for them.
  url.host.clear();
  url.port = 0;
  url.password = s.password;
  url.db = s.db.value_or(0);
  url.sentinels = RedisSentinels{s.addresses, s.master, s.sentinelPassword};
  c.redis = std::move(url);
  return std::nullopt;
}

// Every option but --help, in the order --help lists them. A new limit is
// one line here (and its field in ServerConfig or HubLimits).
const std::vector<Option>& options() {
  using C = ServerConfig;
  // Built on the first call and kept until the process ends, so find() may return pointers into
  // it. The plus before a lambda turns it into a function pointer; without it the factories could
  // not deduce Field.
  static const std::vector<Option> table = {
      {"listen", "ADDR:PORT", "where to listen ([::]:PORT for IPv6; port 0: any)",
       parseListen, showListen},
      file("tls-cert", "certificate chain (PEM) for HTTPS and WSS", &C::tlsCert),
      file("tls-key", "private key (PEM) of that certificate", &C::tlsKey),
      {"threads", "N", "I/O threads (0: one per core; with Redis each is an instance)",
       [](std::string_view text, C& c) -> std::optional<std::string> {
         // Not made with count(), because 0 is a valid value here.
         constexpr std::uint64_t most = 1024;
         auto n = wholeNumber(text);
         if (!n || *n > most) {
           return "expected a whole number from 0 to " + std::to_string(most) + ", got " +
                  quoted(text);
         }
         c.threads = static_cast<std::size_t>(*n);
         return std::nullopt;
       },
       [](C& c) { return std::to_string(c.threads); }},
      count("max-sessions", "N", "sessions open at once, waiting or paired",
            +[](C& c) -> auto& { return c.limits.maxSessions; }),
      duration("pairing-wait", "how long a session waits for its presenter",
               +[](C& c) -> auto& { return c.limits.pairingWait; }),
      count("tokens-per-minute", "N", "tokens issued per client address per minute",
            +[](C& c) -> auto& { return c.limits.tokensPerMinute; }),
      count("waiting-per-address", "N",
            "unpaired sessions per client address (/64 for IPv6)",
            +[](C& c) -> auto& { return c.limits.waitingPerAddress; }),
      count("commands-per-second", "N", "messages taken per phone per second",
            +[](C& c) -> auto& { return c.limits.commandsPerSecond; }),
      count("phone-flood-limit", "N", "messages over that rate in a row that close the phone",
            +[](C& c) -> auto& { return c.limits.phoneFloodLimit; }),
      duration("takeover-grace", "controlling phone away this long: another may take over",
               +[](C& c) -> auto& { return c.limits.takeoverGrace; }),
      duration("stop-timeout", "time given to closing handshakes when stopping",
               +[](C& c) -> auto& { return c.stopTimeout; }),
      duration("request-timeout", "time for a whole HTTP request; idle keep-alive",
               +[](C& c) -> auto& { return c.requestTimeout; }),
      duration("handshake-timeout", "time for a TLS or WebSocket handshake",
               +[](C& c) -> auto& { return c.handshakeTimeout; }),
      duration("hello-timeout", "time for a phone's hello after its WebSocket opens",
               +[](C& c) -> auto& { return c.helloTimeout; }),
      duration("ping-interval", "WebSocket ping period; silent twice as long: dropped",
               +[](C& c) -> auto& { return c.pingInterval; }),
      duration("presenter-ping-interval", "a presenter's pings while idle, and after each command",
               +[](C& c) -> auto& { return c.presenterPingInterval; }),
      duration("presenter-answer-timeout",
               "a presenter's ping unanswered this long: its PC is not answering",
               +[](C& c) -> auto& { return c.presenterAnswerTimeout; }),
      duration("late-command-limit", "a command this much later than its phone's quickest: refused",
               +[](C& c) -> auto& { return c.limits.lateCommandLimit; }),
      duration("sweep-interval", "how often expired sessions are looked for",
               +[](C& c) -> auto& { return c.sweepInterval; }),
      count("header-limit", "BYTES", "size of a request's header (431 beyond)",
            +[](C& c) -> auto& { return c.headerLimit; }),
      count("body-limit", "BYTES", "size of a request's body (413 beyond)",
            +[](C& c) -> auto& { return c.bodyLimit; }),
      count("phone-message-limit", "BYTES", "size of a phone's message (close 1009 beyond)",
            +[](C& c) -> auto& { return c.phoneMessageLimit; }),
      count("send-queue-limit", "BYTES", "unsent messages to one WebSocket (beyond: dropped)",
            +[](C& c) -> auto& { return c.sendQueueLimit; }),
      count("max-connections-per-address", "N",
            "connections open per client address (/64 for IPv6)",
            +[](C& c) -> auto& { return c.maxConnectionsPerAddress; }),
      {"max-connections", "N", "connections open in all (0: descriptor limit - 64)",
       [](std::string_view text, C& c) -> std::optional<std::string> {
         auto n = wholeNumber(text);
         // This second test can only be true where size_t is narrower than 64 bits; there it keeps
         // the cast from cutting the number.
         if (!n || *n > std::numeric_limits<std::size_t>::max()) {
           return "expected a whole number, got " + quoted(text);
         }
         c.maxConnections = static_cast<std::size_t>(*n);
         return std::nullopt;
       },
       [](C& c) { return std::to_string(c.maxConnections); }},
      duration("refusal-log-interval", "each kind of refusal logged once per this, with a count",
               +[](C& c) -> auto& { return c.refusalLogInterval; }),
      {"redis", "URL",
       "share the sessions through Redis: redis://[:PASSWORD@]HOST:PORT[/DB]",
       [](std::string_view text, C& c) -> std::optional<std::string> {
         auto url = parseRedisUrl(text);
         if (!url) return url.error().message();
         c.redis = std::move(*url);
         return std::nullopt;
       },
       nullptr},
      {"redis-sentinel", "HOST:PORT,...",
       "or find the Redis master through these sentinels (port 26379 if left out)",
       [](std::string_view text, C& c) -> std::optional<std::string> {
         auto addresses = parseRedisAddresses(text, 26379);
         if (!addresses) return addresses.error().message();
         // Replaces the whole list: sentinels from the environment and from the command line are
         // not merged.
         c.redisSentinel.addresses = std::move(*addresses);
         return std::nullopt;
       },
       nullptr},
      text("redis-master", "NAME", "with --redis-sentinel: the master's name at the sentinels",
           +[](C& c) -> auto& { return c.redisSentinel.master; }),
      text("redis-password", "PASSWORD", "with --redis-sentinel: the master's password",
           +[](C& c) -> auto& { return c.redisSentinel.password; }),
      {"redis-db", "N", "with --redis-sentinel: the database number",
       [](std::string_view text, C& c) -> std::optional<std::string> {
         constexpr std::uint64_t most = 1u << 16;
         auto n = wholeNumber(text);
         if (!n || *n > most) {
           return "expected a whole number from 0 to " + std::to_string(most) + ", got " +
                  quoted(text);
         }
         c.redisSentinel.db = static_cast<unsigned>(*n);
         return std::nullopt;
       },
       [](C& c) { return std::to_string(c.redisSentinel.db.value_or(0)); }},
      text("redis-sentinel-password", "PASSWORD",
           "with --redis-sentinel: the sentinels' own password, if they have one",
           +[](C& c) -> auto& { return c.redisSentinel.sentinelPassword; }),
      duration("redis-check-interval", "with Redis: each instance's heartbeat",
               +[](C& c) -> auto& { return c.redisCheckInterval; }),
      duration("redis-instance-timeout", "with Redis: no heartbeat this long, connections closed: dead",
               +[](C& c) -> auto& { return c.redisInstanceTimeout; }),
      duration("redis-partition-limit", "with Redis: no heartbeat this long: dead in any case",
               +[](C& c) -> auto& { return c.redisPartitionLimit; }),
      duration("redis-ack-timeout", "with Redis: a command not answered is \"undelivered\"",
               +[](C& c) -> auto& { return c.redisAckTimeout; }),
      duration("redis-relay-deadline", "with Redis: a command this late to the presenter's instance: dropped",
               +[](C& c) -> auto& { return c.redisRelayDeadline; }),
  };
  return table;
}

const Option* find(std::string_view name) {
  for (const Option& o : options()) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

// A variable set to the empty string comes back as an empty value, not as unset. The text is
// copied because a later change of the environment may alter what getenv points to.
std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string environmentName(std::string_view name) {
  std::string result = "CLICKER_SERVICE_";
  for (char ch : name) {
    // Converts only a to z, by hand, so the result does not depend on the locale. For t that is
    // 116 - 97 + 65 = 84, which is T; the sum is an int, hence the cast.
    result += ch == '-' ? '_' : static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  }
  return result;
}

Result<Options> parseOptions(const std::vector<std::string_view>& args,
                             const Environment& environment) {
  Options result;
  if (environment) {
    for (const Option& o : options()) {
      std::string variable = environmentName(o.name);
      auto value = environment(variable);
      if (!value) continue;
      // A bad value is an error even when the command line sets the same option, as the arguments
      // are read later. A variable that is set but empty reaches the setter too, and a number
      // option refuses it.
      if (auto why = o.set(*value, result.server)) {
        return std::unexpected(Error(variable + ": " + *why));
      }
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only the first equals sign splits, so --redis-password=a=b gives the value a=b. Without a
    // sign the value stays unset, while --redis-password= gives an empty one.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Parsing goes on after --help, so a bad argument behind it is still an error.
    if (name == "--help" || name == "-h") {
      result.help = true;
      continue;
    }
    const Option* option = name.starts_with("--") ? find(name.substr(2)) : nullptr;
    if (!option) return std::unexpected(Error("unknown argument " + quoted(arg)));
    if (!value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(Error(std::string(name) + ": missing value"));
      }
      // Takes the next argument whatever it looks like, even with leading dashes, and moves i past
      // it so that it is not read as an option.
      value = args[++i];
    }
    if (auto why = option->set(*value, result.server)) {
      return std::unexpected(Error(std::string(name) + ": " + *why));
    }
  }
  // Runs on the merged values, so the certificate may come from the environment and the key from
  // the command line.
  if (result.server.tlsCert.empty() != result.server.tlsKey.empty()) {
    return std::unexpected(Error("--tls-cert and --tls-key go together"));
  }
  if (auto why = sentinelTarget(result.server)) return std::unexpected(Error(*why));
  return result;
}

std::string usage() {
  std::string text =
      "Usage: clicker-service [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [LIMITS]\n"
      "\n"
      "The pairing service of clicker: issues pairing tokens, serves the phone\n"
      "page and relays the phone's commands to the presenting PC.\n"
      "\n";
  ServerConfig defaults;
  auto line = [&text](std::string head, std::string_view help) {
    // Pads the head to 37 characters, with at least one space after it: the head for --listen
    // ADDR:PORT has 20 with its indent and gets 17 spaces.
    head.resize(std::max<std::size_t>(head.size() + 1, 37), ' ');
    text += head + std::string(help);
  };
  for (const Option& o : options()) {
    line("  --" + std::string(o.name) + " " + std::string(o.value), o.help);
    if (o.shown) text += " (default " + o.shown(defaults) + ")";
    text += "\n";
  }
  // Not in the table, because parseOptions handles it without a setter.
  line("  --help", "show this text\n");
  text +=
      "\n"
      "Durations take a unit: 500ms, 10s, 10m, 1h. Each option can also be set by\n"
      "the environment variable CLICKER_SERVICE_ followed by its name in upper case\n"
      "with '_' for '-' (CLICKER_SERVICE_LISTEN, CLICKER_SERVICE_MAX_SESSIONS, ...);\n"
      "the command line wins.\n"
      "\n"
      "Without --tls-cert and --tls-key the service speaks plain HTTP, for running\n"
      "behind a reverse proxy that terminates TLS. Logs go to standard error.\n";
  return text;
}
