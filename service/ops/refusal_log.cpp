/*
 * Counts each refusal and holds back repeated log lines per event and reason; refuse opens or
 * extends a burst, and flush closes those whose interval is over, both writing the count through
 * report.
 */
#include "refusal_log.h"

#include <string>

namespace {

std::string_view reasonOf(std::initializer_list<LogField> fields) {
  for (const auto& [key, value] : fields) {
    if (key == "reason") return value;
  }
  return "";
}

}  // namespace

void RefusalLog::refuse(Refusal why, std::string_view event,
                        std::initializer_list<LogField> fields) {
  metrics_.refused(why);
  std::string key(event);
  key += ' ';
  key += reasonOf(fields);
  auto now = clock_.now();
  std::lock_guard lock(mutex_);
  auto [it, added] = bursts_.try_emplace(key, Burst{now});
  if (!added) {
    if (now - it->second.start < interval_) {
      ++it->second.repeated;
      return;
    }
    // Reported before the new burst replaces the old one, or its count would be lost.
    report(key, it->second);
    it->second = Burst{now};
  }
  logEvent(event, fields);
}

void RefusalLog::flush() {
  auto now = clock_.now();
  std::lock_guard lock(mutex_);
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    if (now - it->second.start < interval_) {
      ++it;
      continue;
    }
    report(it->first, it->second);
    it = bursts_.erase(it);
  }
}

void RefusalLog::report(const std::string& key, const Burst& b) {
  if (b.repeated == 0) return;
  // The key splits at its first space, so an event name must hold none; a reason may.
  auto space = key.find(' ');
  std::string_view event = std::string_view(key).substr(0, space);
  std::string_view reason = std::string_view(key).substr(space + 1);
  logEvent(event, {{"reason", reason}, {"repeated", std::to_string(b.repeated)}});
}
