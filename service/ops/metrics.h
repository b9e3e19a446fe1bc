// Counters of the service, rendered in the Prometheus text format. Counted
// from any I/O thread: each counter is atomic on its own (a scrape may see
// one counter a step ahead of another).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Why a request, a connection or a message was turned away.
enum class Refusal {
  tokenRateLimited,    // /token: too many from one address (429)
  sessionCap,          // /token: too many sessions (503)
  waitingCap,          // /token: too many waiting sessions from one address (429)
  badToken,            // /ws: missing, unknown or expired token (401)
  presenterTaken,      // /ws: the session has a presenter (409)
  unknownSession,      // /slide/...: unknown or expired token (404)
  badOrigin,           // phone WebSocket from another origin (403)
  phoneClaimed,        // another phone holds the session
  messageTooBig,       // a phone message over the size limit
  commandRateLimited,  // a phone over its command rate
  unknownCommand,      // a name outside the command table
  noPresenter,         // a command while no presenter is connected
  badMessage,          // a phone message that breaks the protocol
  requestTooLarge,     // HTTP header or body over its limit
  badRequest,          // HTTP that does not parse, or a wrong method
  badWebSocketKey,     // an upgrade whose Sec-WebSocket-Key is no 16 bytes in base64 (400)
  timeout,             // a request, handshake or hello that did not complete
  slowPeer,            // a WebSocket that let too much pile up unread
  connectionCap,       // a connection over the caps, or none could be accepted
  internalError,       // the service could not do its part (random source)
  storeUnavailable,    // the shared session store (Redis) did not answer (503)
  presenterBusy,       // a command while the one before is still on its way to the PC
  lateCommand,         // a command that reached the service too long after its tap
  ackTimeout,          // a command the presenter's instance did not answer in time (Redis)
  serviceStopping,     // a presenter or phone came while the instance stops (503)
};
inline constexpr std::size_t kRefusalCount = static_cast<std::size_t>(Refusal::serviceStopping) + 1;

// The name of `r` in metrics and logs, such as "token_rate_limited".
std::string_view refusalName(Refusal r);

class Metrics {
 public:
  // What the hub knows at the moment of a scrape.
  struct Gauges {
    std::size_t sessionsWaiting = 0;  // tokens issued, no presenter yet
    std::size_t sessionsPaired = 0;   // a presenter connected
    std::size_t phones = 0;           // phones connected and admitted
  };

  void tokenIssued() { tokensIssued_.fetch_add(1, std::memory_order_relaxed); }
  void commandRelayed() { commandsRelayed_.fetch_add(1, std::memory_order_relaxed); }
  // A relayed command that the PC proved it pressed; one that it did not
  // prove within the answer timeout (it may be proved later as well).
  void commandTaken() { commandsTaken_.fetch_add(1, std::memory_order_relaxed); }
  void commandUnconfirmed() { commandsUnconfirmed_.fetch_add(1, std::memory_order_relaxed); }
  void refused(Refusal r) {
    refusals_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }

  std::uint64_t refusals(Refusal r) const {
    return refusals_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
  }

  // The Prometheus text exposition (format 0.0.4) of all counters and `g`.
  std::string render(const Gauges& g) const;

 private:
  std::atomic<std::uint64_t> tokensIssued_{0};
  std::atomic<std::uint64_t> commandsRelayed_{0};
  std::atomic<std::uint64_t> commandsTaken_{0};
  std::atomic<std::uint64_t> commandsUnconfirmed_{0};
  std::array<std::atomic<std::uint64_t>, kRefusalCount> refusals_{};
};

// Appends lines of the Prometheus text format to `out`: a line as given
// (# HELP, # TYPE), or one sample, its name (labels included) and value.
struct MetricsText {
  std::string& out;
  void line(std::string_view text) {
    out += text;
    out += '\n';
  }
  void sample(std::string_view name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  }
};
