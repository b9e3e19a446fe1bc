// Counting limits over a sliding window of time.
#pragma once

#include <cstddef>
#include <deque>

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
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> events_;  // allowed events, oldest first
};
