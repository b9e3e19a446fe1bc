/*
 * Keeps three tallies under one mutex: token requests by address, waiting sessions by source and
 * sessions in all; reserve takes a place that paired and ended later give back.
 */
#include "admission.h"

#include <chrono>

bool Admission::countRequest(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [limiter, added] =
      tokenRequests_.try_emplace(address, tokensPerMinute_, std::chrono::minutes(1));
  return limiter->second.allow(now);
}

std::optional<Refusal> Admission::reserve(const std::string& source) {
  std::lock_guard lock(mutex_);
  auto w = waiting_.find(source);
  // Looked up with find, since operator[] would leave an entry for a refused source.
  if (w != waiting_.end() && w->second >= waitingPerSource_) return Refusal::waitingCap;
  if (sessions_ >= maxSessions_) return Refusal::sessionCap;
  ++waiting_[source];
  ++sessions_;
  return std::nullopt;
}

void Admission::paired(const std::string& source) {
  std::lock_guard lock(mutex_);
  stopWaiting(source);
}

void Admission::ended(const std::string& source, bool waiting) {
  std::lock_guard lock(mutex_);
  if (waiting) stopWaiting(source);
  if (sessions_ > 0) --sessions_;
}

void Admission::forgetIdle(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(tokenRequests_, [now](const auto& entry) { return entry.second.idle(now); });
}

void Admission::stopWaiting(const std::string& source) {
  auto it = waiting_.find(source);
  if (it == waiting_.end()) return;
  // An entry that reaches zero is erased, so the map holds only sources with waiting sessions.
  if (--it->second == 0) waiting_.erase(it);
}
