// What the phone protocol and the transports under it both speak of: one
// end of a WebSocket (Peer), the close codes of the phone's WebSocket, and
// the group that limits per client address count under.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Close codes of the phone's WebSocket.
namespace phone_close {
inline constexpr std::uint16_t sessionEnded = 4000;  // presenter gone or pairing expired
inline constexpr std::uint16_t claimed = 4001;       // another phone controls the session
inline constexpr std::uint16_t replaced = 4002;      // the same phone connected again, or taken over
inline constexpr std::uint16_t policy = 1008;        // a message that breaks the protocol
inline constexpr std::uint16_t goingAway = 1001;     // the service is stopping
inline constexpr std::uint16_t tryAgainLater = 1013; // the session store could not answer
inline constexpr std::uint16_t internalError = 1011; // the service could not do its part
}  // namespace phone_close

// What became of a command given to a presenter (Peer::deliver).
enum class Delivery {
  taken,        // the presenting PC answered a ping sent after it: it has pressed the key
  unconfirmed,  // written, but no proof yet (it may still be pressed, and be taken later)
  undelivered,  // not written: the connection ended first
  busy,         // not written: the proof of the command before is still outstanding
  stalled,      // not written: the PC has not answered its last ping in time
};

// One end of a WebSocket as the phone protocol sees it. Neither call
// completes at once, and neither calls back into the protocol before
// returning. Both may be called from any thread; the peer does them in the
// order called.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues `text` as one text message. `written` (if given) is called with
  // true once the message has been written whole, or with false when the
  // connection fails before that; on the peer's own thread, without the
  // hub's lock.
  virtual void send(std::string text, std::function<void(bool)> written = {}) = 0;
  // Writes what is queued, then a close frame with `code` and `reason`.
  virtual void close(std::uint16_t code, std::string reason) = 0;

  // A presenter's: writes `command` as one text message followed by a
  // ping. The client reads its messages one at a time and answers a ping
  // only when it reads it, after it has pressed the keys of every message
  // before it: so the pong proves the command was pressed. `told` is
  // called on the peer's own thread, never before deliver returns:
  // - taken, once the pong for that ping (or a later one) came;
  // - unconfirmed, once no proof came within the presenter's answer
  //   timeout, or the connection ended without one after the command was
  //   written; after unconfirmed, taken may still follow once;
  // - undelivered, when the connection ended before the command was
  //   written whole;
  // - busy at once, nothing written, while the proof of the command given
  //   before is outstanding: at most one command is ever on its way to a PC;
  // - stalled at once, nothing written, while the PC does not answer its
  //   pings (see SessionEngine::presenterAnswering).
  virtual void deliver(std::string command, std::function<void(Delivery)> told) = 0;
};

// The group that limits per client address count under: the address itself
// for IPv4, its /64 for IPv6 (one subscriber's share), IPv4-mapped IPv6 as
// IPv4.
std::string addressGroup(const std::string& address);
