// The limits on opening sessions that count across the whole hub, whichever
// shard a session lives in (hub.h): tokens per client address per minute,
// sessions waiting for their presenter per source, and sessions in all.
// Thread-safe: every call takes the admission's own lock, and none calls out
// while holding it, so the hub may call in under a shard's lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "clock.h"
#include "metrics.h"
#include "rate_limit.h"

class Admission {
 public:
  // At most `tokensPerMinute` token requests from each client address in any
  // minute, `waitingPerSource` sessions waiting from one source (hub.h's
  // addressGroup) and `maxSessions` sessions, waiting or paired.
  Admission(std::size_t tokensPerMinute, std::size_t waitingPerSource, std::size_t maxSessions)
      : tokensPerMinute_(tokensPerMinute),
        waitingPerSource_(waitingPerSource),
        maxSessions_(maxSessions) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Counts a token request from `address` at `now`: false when it is over
  // the rate (it then does not count).
  bool countRequest(const std::string& address, Clock::time_point now);

  // Takes a place for a new session from `source`, counted as waiting; or
  // says why there is none (waitingCap, then sessionCap), taking nothing.
  std::optional<Refusal> reserve(const std::string& source);

  // A session from `source` has its presenter: it no longer waits.
  void paired(const std::string& source);
  // A session from `source` is gone (`waiting`: it never had its presenter),
  // or its place was taken and not used.
  void ended(const std::string& source, bool waiting);

  // Forgets the rate of every address that asked for nothing within the last
  // minute: the same answers, in less memory.
  void forgetIdle(Clock::time_point now);

 private:
  void stopWaiting(const std::string& source);  // under mutex_

  const std::size_t tokensPerMinute_;
  const std::size_t waitingPerSource_;
  const std::size_t maxSessions_;
  std::mutex mutex_;
  std::unordered_map<std::string, SlidingWindow> tokenRequests_;  // by address
  std::unordered_map<std::string, std::size_t> waiting_;  // sessions not paired, by source
  std::size_t sessions_ = 0;                              // waiting or paired
};
