/*
 * Formats the current local time with strftime; both public functions differ only in the pattern
 * they pass.
 */
#include "base/clock.h"

#include <ctime>

namespace {

std::string formatNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // The longer pattern gives 19 characters for a four-digit year, plus the terminator.
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace

std::string localTimeOfDay() { return formatNow("%H:%M:%S"); }

std::string localDateTime() { return formatNow("%Y/%m/%d %H:%M:%S"); }
