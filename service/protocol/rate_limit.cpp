/*
 * Keeps the times of allowed events in a ring, dropping expired ones before counting.
 */
#include "rate_limit.h"

#include <algorithm>

bool SlidingWindow::allow(Clock::time_point now) {
  while (count_ > 0 && now - at(0) >= window_) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  if (count_ >= limit_) return false;
  // Growing before the write keeps at() from taking a remainder by zero on an empty ring; copying
  // oldest first lets head_ restart at 0.
  if (count_ == ring_.size()) {
    std::vector<Clock::time_point> grown;
    grown.reserve(std::min(limit_, std::max<std::size_t>(2, 2 * ring_.size())));
    for (std::size_t i = 0; i < count_; ++i) grown.push_back(at(i));
    grown.resize(grown.capacity());
    ring_ = std::move(grown);
    head_ = 0;
  }
  at(count_) = now;
  ++count_;
  return true;
}

bool SlidingWindow::idle(Clock::time_point now) const {
  return count_ == 0 || now - at(count_ - 1) >= window_;
}
