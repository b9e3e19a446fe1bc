/*
 * Turns the text form of a Redis location into structs, and back into text for display. Both
 * public parsers pass host and port to parseHostPort, which starts from an address already holding
 * the default port and answers with a reason when the text is wrong. The callers wrap that reason
 * in an Error naming the expected form.
 */
#include "redis_url.h"

#include <charconv>
#include <optional>

namespace {

// Succeeds only if the number fills the whole of `s`: "6379x" stops early and 70000 overflows a
// 16-bit T. `out` is written last, so a failure leaves its old value.
template <class T>
bool parseNumber(std::string_view s, T& out, T max) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value > max) return false;
  out = value;
  return true;
}

// `%XX` escapes in the password, so that it may hold "@" or "/".
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    unsigned value = 0;
    // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%40" passes and
    // becomes "@".
    if (i + 2 >= in.size()) return false;
    auto [end, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16);
    // "%4g" parses as 4 but ends one character early, so the end is checked too.
    if (ec != std::errc() || end != in.data() + i + 3) return false;
    out += static_cast<char>(value);
    i += 2;
  }
  return true;
}

// HOST[:PORT] or [HOST][:PORT] into `out`, whose port stays as it is when
// left out. Says what is wrong, or nothing.
std::optional<std::string> parseHostPort(std::string_view hostPort, RedisAddress& out) {
  std::string_view port;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return "unclosed [ in the host";
    out.host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return "bad host";
      port = after.substr(1);
      if (port.empty()) return "empty port";
    }
  } else {
    // The last colon splits host from port, so an IPv6 address needs its brackets.
    auto colon = hostPort.rfind(':');
    out.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostPort.substr(colon + 1);
      if (port.empty()) return "empty port";
    }
  }
  if (out.host.empty()) return "no host";
  // An empty `port` here means no colon was given, since "host:" was refused above; `out.port`
  // keeps the caller's default.
  if (!port.empty()) {
    std::uint16_t number = 0;
    if (!parseNumber(port, number, std::uint16_t{65535}) || number == 0) return "bad port";
    out.port = number;
  }
  return std::nullopt;
}

}  // namespace

std::string RedisAddress::describe() const {
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return where + ":" + std::to_string(port);
}

std::string RedisUrl::describe() const {
  std::string where;
  if (sentinels) {
    where = "master " + sentinels->master + " via ";
    for (std::size_t i = 0; i < sentinels->addresses.size(); ++i) {
      if (i) where += ',';
      where += sentinels->addresses[i].describe();
    }
  } else {
    where = RedisAddress{host, port}.describe();
  }
  return where + "/" + std::to_string(db);
}

Result<RedisUrl> parseRedisUrl(std::string_view text) {
  auto bad = [](std::string why) {
    return std::unexpected(Error(why + " (expected redis://[:PASSWORD@]HOST:PORT[/DB])"));
  };
  constexpr std::string_view scheme = "redis://";
  if (!text.starts_with(scheme)) return bad("not a redis:// URL");
  std::string_view rest = text.substr(scheme.size());
  RedisUrl url;
  // The password is cut off before "/" is looked for, and the last "@" ends it:
  // ":p@ss@cache:6380/2" gives password "p@ss", host "cache", port 6380 and database 2.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view auth = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (!auth.starts_with(':')) return bad("a user name is not supported, only :PASSWORD");
    if (!percentDecode(auth.substr(1), url.password)) return bad("bad %-escape in the password");
  }
  std::string_view hostPort = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostPort = rest.substr(0, slash);
    std::string_view db = rest.substr(slash + 1);
    // A bare trailing "/" keeps database 0; otherwise 0 to 65536 is accepted.
    if (!db.empty() && !parseNumber(db, url.db, 1u << 16)) return bad("bad database number");
  }
  RedisAddress where{"", url.port};
  if (auto why = parseHostPort(hostPort, where)) return bad(*why);
  url.host = std::move(where.host);
  url.port = where.port;
  return url;
}

Result<std::vector<RedisAddress>> parseRedisAddresses(std::string_view text,
                                                      std::uint16_t defaultPort) {
  std::vector<RedisAddress> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    RedisAddress a{"", defaultPort};
    if (auto why = parseHostPort(one, a)) {
      std::string message = *why + " in ";
      message += '"';
      message += one;
      message += "\" (expected HOST:PORT[,HOST:PORT...])";
      return std::unexpected(Error(message));
    }
    out.push_back(std::move(a));
    if (comma == std::string_view::npos) return out;
    // After a trailing comma the text left is empty and is still parsed, so "a:1," fails with "no
    // host", as an empty list does.
    text = text.substr(comma + 1);
  }
}
