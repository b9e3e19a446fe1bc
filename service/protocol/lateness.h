// How late a message arrives, measured without a clock shared with its
// sender. Each message carries when it was sent, on the sender's own clock;
// the difference between the arrival here and that time is the same for
// every message but for the time each one took on the way. The quickest
// message so far sets the baseline, and a message's lateness is how much
// longer it took than that one. So a message held up by a stalled network
// is seen to be late, whatever the two clocks say, and the first message
// counts as on time.
//
// Used for a phone's taps (its page stamps each message) and for commands
// between instances (each stamped by the instance that relays it).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

class Lateness {
 public:
  // A message sent at `sentMs` (the sender's clock, in milliseconds) that
  // arrived at `arrivedMs` (this side's clock): how much later it came than
  // the quickest one so far, which it may itself be (then 0).
  std::chrono::milliseconds sample(std::int64_t sentMs, std::int64_t arrivedMs) {
    // Wrapped arithmetic: a hostile sender's stamps may be anything.
    auto offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(arrivedMs) -
                                            static_cast<std::uint64_t>(sentMs));
    if (!quickest_ || offset < *quickest_) quickest_ = offset;
    std::uint64_t later = static_cast<std::uint64_t>(offset) - static_cast<std::uint64_t>(*quickest_);
    constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(later > most ? most : later));
  }

  void reset() { quickest_.reset(); }

 private:
  std::optional<std::int64_t> quickest_;  // the smallest arrival less sending time
};
