// Counting limits over a sliding window of time.
#pragma once

#include <cstddef>
#include <vector>

#include "clock.h"

// Allows at most `limit` events in any window of length `window`: an event
// is allowed when fewer than `limit` allowed events happened in the window
// that ends now. Refused events do not count.
class SlidingWindow {
 public:
  SlidingWindow(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Records the event at `now` and returns true, or returns false when the
  // limit is reached.
  bool allow(Clock::time_point now);

  // Whether no allowed event lies inside the window ending at `now` (so the
  // limiter can be dropped without changing any answer).
  bool idle(Clock::time_point now) const;

 private:
  Clock::time_point& at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  const Clock::time_point& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }

  std::size_t limit_;
  Clock::duration window_;
  // The allowed events inside the window, oldest first, as a ring that
  // starts at head_. A limiter exists for every session and every client
  // address, so the ring grows only as far as the events need (never past
  // the limit) instead of reserving a deque's block.
  std::vector<Clock::time_point> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};
