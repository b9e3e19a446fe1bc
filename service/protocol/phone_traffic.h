// The rules of the phone protocol (hub.h) that hold for one phone's
// messages whichever engine keeps its session, written once for both
// (hub.h, redis/redis_hub.h):
// - the hello must be one (else the phone is closed, 1008);
// - every message after it counts against the phone's rate, whatever it
//   holds: each one is answered, and the answers are what a flood would
//   pile up; a phone that goes on over the rate for `floodLimit` messages
//   in a row is closed (1008);
// - a ping within the rate is answered by a pong;
// - a command must be well formed (else the phone is closed, 1008), within
//   the rate, one of the five, and not more than `lateCommandLimit` later
//   than the phone's quickest message (lateness.h); each refusal is told
//   to the phone as a rejection.
// What is left to the engine is what needs the session: the presenter a
// command goes to, and the answer to a takeover request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "lateness.h"
#include "metrics.h"
#include "peer.h"
#include "phone_wire.h"
#include "rate_limit.h"

class RefusalLog;

struct PhoneLimits {
  std::size_t commandsPerSecond = 20;  // messages per phone, known commands or not
  std::size_t floodLimit = 100;        // messages over the rate in a row that close the phone
  // A command this much later than the phone's quickest message is refused
  // "late" rather than pressed long after its tap.
  std::chrono::milliseconds lateCommandLimit{3000};
};

// What a phone's message after its hello asks of the engine.
struct PhoneStep {
  enum class Kind {
    done,            // answered or refused here (or a ping over the rate: nothing)
    closed,          // the phone was closed: flooding, or a message that breaks the protocol
    relay,           // give the command `id` named `name` to the presenter
    takeoverAnswer,  // the controlling phone allows (`allow`) or denies a takeover
  };
  Kind kind = Kind::done;
  std::uint64_t id = 0;
  std::string name;
  bool allow = false;
};

// One phone's traffic: its rate, its flood count and the lateness of its
// taps. `hash` names its session in the log lines of refusals.
class PhoneTraffic {
 public:
  explicit PhoneTraffic(const PhoneLimits& limits)
      : limits_(limits), messages_(limits.commandsPerSecond, std::chrono::seconds(1)) {}

  // The phone was welcomed for its hello, received at `now` and stamped
  // `at` by the page (if it was): the lateness of its taps is measured
  // afresh from it. The rate goes on, as it does for a session's next phone.
  void welcomed(std::optional<std::int64_t> at, Clock::time_point now);

  // A message after the hello, received at `now`: what it asks, having
  // answered and refused on the phone's behalf what needs no session.
  PhoneStep next(std::string_view text, Clock::time_point now, Peer& phone, std::string_view hash,
                 RefusalLog& refusals);

 private:
  PhoneLimits limits_;
  SlidingWindow messages_;
  std::size_t rateLimitedInARow_ = 0;
  Lateness taps_;
};

// A phone's first message: the hello read, or nothing when it is not a
// hello (then `phone` was closed, 1008, and the refusal logged).
std::optional<phone_wire::Message> readHello(std::string_view text, Peer& phone,
                                             std::string_view hash, RefusalLog& refusals);
// Logs and counts the refusal of command `id` for `why`, and tells `phone`.
void rejectCommand(Peer& phone, std::uint64_t id, Refusal why, std::string_view hash,
                   RefusalLog& refusals);
// Refuses a phone without the claim: told how long the controlling phone
// must be away before a takeover needs no consent, and closed (4001).
void refuseClaimed(Peer& phone, std::chrono::milliseconds grace, std::string_view hash,
                   RefusalLog& refusals);
// Tells `phone` its session ended for `reason` and closes it (4000).
void tellEnded(Peer& phone, std::string_view reason);
// Closes a phone whose place a newer connection with the same claim took (4002).
void closeReplaced(Peer& phone);
