// The limits of the phone protocol that --max-sessions and the other
// options set, whichever engine keeps the sessions.
#pragma once

#include <chrono>
#include <cstddef>

#include "clock.h"

struct HubLimits {
  Clock::duration pairingWait = std::chrono::minutes(10);
  std::size_t maxSessions = 100'000;  // waiting or paired
  std::size_t tokensPerMinute = 60;    // per client address
  // Sessions waiting for their presenter per client address (per /64 for
  // IPv6): well below maxSessions, so that no one source can fill the service.
  std::size_t waitingPerAddress = 16;
  std::size_t commandsPerSecond = 20;  // messages per session's phone, known commands or not
  std::size_t phoneFloodLimit = 100;   // messages over the rate in a row that close the phone
  // How long the controlling phone must have been away before another one
  // that asks takes over without its consent.
  Clock::duration takeoverGrace = std::chrono::minutes(1);
  // A command that reaches the service this much later than the phone's
  // quickest message is refused "late" rather than pressed long after its
  // tap (lateness.h).
  Clock::duration lateCommandLimit = std::chrono::seconds(3);
};
