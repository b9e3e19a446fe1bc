/*
 * Keeps allowed events' times in a deque, dropping expired ones from the front, so times must not
 * decrease.
 */
#include "rate_limit.h"

bool SlidingWindow::allow(Clock::time_point now) {
  while (!events_.empty() && now - events_.front() >= window_) events_.pop_front();
  if (events_.size() >= limit_) return false;
  events_.push_back(now);
  return true;
}

bool SlidingWindow::idle(Clock::time_point now) const {
  return events_.empty() || now - events_.back() >= window_;
}
