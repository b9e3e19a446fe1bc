// The phone protocol's messages as they go over the wire, in one place for
// both engines (hub.h, redis/redis_hub.h): what the service sends, built
// here, and what a phone sends, read here. The protocol itself is described
// in hub.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics.h"

namespace phone_wire {

// A phone's message, as far as it could be read. `type` is empty when the
// text is not a JSON object with a string "type".
struct Message {
  std::string type;                 // "hello", "command", "ping", "takeover-answer", ...
  std::optional<std::string> claim; // hello: the claim secret presented
  bool takeover = false;            // hello: asks to take over
  bool allow = false;               // takeover-answer: the controlling phone allows it
  std::optional<std::uint64_t> id;  // command: its number (unsigned)
  std::optional<std::string> name;  // command: the name relayed
  // Any message: when the page sent it, in milliseconds on a clock of its
  // own (lateness.h).
  std::optional<std::int64_t> at;
};
Message parse(std::string_view text);

// Whether `m` is a well-formed command: a number and a name. Anything else
// after the hello that is not a ping or a takeover answer breaks the protocol.
inline bool wellFormedCommand(const Message& m) {
  return m.type == "command" && m.id && m.name;
}

// The reason a phone is told for a command refused for `why`:
// "unknown-command", "rate-limited", "no-presenter", "busy", "late", or
// "undelivered".
std::string_view rejectionReason(Refusal why);

// `answering` is said only when the presenter is there and its PC does not
// answer.
std::string welcome(std::string_view claim, bool presenter, bool answering = true);
std::string presenterConnected();
std::string presenterAnswering(bool answering);
// `late`: the PC pressed it after the phone was told it was unconfirmed.
std::string ack(std::uint64_t id, bool late = false);
std::string unconfirmed(std::uint64_t id);
std::string rejected(std::uint64_t id, std::string_view reason);
inline std::string rejected(std::uint64_t id, Refusal why) {
  return rejected(id, rejectionReason(why));
}
std::string pong();
// Refused for want of the claim; `grace` is how long the controlling phone
// must be away before a takeover needs no consent.
std::string refusedClaimed(std::chrono::milliseconds grace);
std::string refusedClaimed();  // a newer takeover request replaced this one
std::string refusedDenied();
std::string takeoverWaiting(std::chrono::milliseconds wait, bool asked);
std::string takeoverRequest();
std::string takeoverWithdrawn();
std::string takenOver();
std::string ended(std::string_view reason);

}  // namespace phone_wire
