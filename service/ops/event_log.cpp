#include "event_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace {

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

void appendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

void logEvent(std::string_view event, std::initializer_list<LogField> fields) {
  std::string line = utcNow();
  line += ' ';
  appendEscaped(line, event);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    appendEscaped(line, value);
  }
  line += '\n';
  // A line longer than the pipe's atomic write may be written in pieces:
  // the lock keeps another thread's line from landing between them.
  static std::mutex writing;
  std::lock_guard lock(writing);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // nowhere else to report a failing log
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}
