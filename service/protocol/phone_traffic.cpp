/*
 * Turns each text message from a phone into a step for the caller: relay a command, pass on a
 * takeover answer, do nothing more, or stop because the connection was closed. The first message
 * goes through the hello check, and later ones through a rate limit, parsing and command checks
 * that share a run counter and a lateness tracker. Refusals are logged with the session hash, and
 * the remaining helpers send a phone its final message or close it.
 */
#include "phone_traffic.h"

#include "commands.h"
#include "refusal_log.h"

namespace wire = phone_wire;

namespace {

std::int64_t millisecondsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

PhoneStep closed() {
  PhoneStep step;
  step.kind = PhoneStep::Kind::closed;
  return step;
}

}  // namespace

std::optional<wire::Message> readHello(std::string_view text, Peer& phone, std::string_view hash,
                                       RefusalLog& refusals) {
  wire::Message msg = wire::parse(text);
  if (msg.type != "hello") {
    refusals.refuse(Refusal::badMessage, "phone_refused",
                    {{"reason", "bad_hello"}, {"session", hash}});
    phone.close(phone_close::policy, "expected hello");
    return std::nullopt;
  }
  return msg;
}

// Resetting first makes the hello's timestamp, when there is one, the first sample that later
// lateness is measured with.
void PhoneTraffic::welcomed(std::optional<std::int64_t> at, Clock::time_point now) {
  taps_.reset();
  if (at) taps_.sample(*at, millisecondsOf(now));
}

PhoneStep PhoneTraffic::next(std::string_view text, Clock::time_point now, Peer& phone,
                             std::string_view hash, RefusalLog& refusals) {
  using Kind = PhoneStep::Kind;
  bool allowed = messages_.allow(now);
  if (allowed) {
    // One allowed message ends the run, so only consecutive over-limit messages count. With a
    // floodLimit of 3, the third in a row closes the phone, while the first two are still parsed
    // below.
    rateLimitedInARow_ = 0;
  } else if (++rateLimitedInARow_ >= limits_.floodLimit) {
    refusals.refuse(Refusal::commandRateLimited, "phone_closed",
                    {{"reason", "flooding"}, {"session", hash}});
    phone.close(phone_close::policy, "too many messages");
    return closed();
  }
  wire::Message msg = wire::parse(text);
  std::chrono::milliseconds late{0};
  // Sampled before any type check, so pings and over-limit messages feed the tracker too. A
  // message without a timestamp keeps a lateness of zero.
  if (msg.at) late = taps_.sample(*msg.at, millisecondsOf(now));
  if (msg.type == "ping") {
    // An over-limit ping gets no pong but is not treated as an error.
    if (allowed) phone.send(wire::pong());
    return {};
  }
  // Returned whether or not the rate limit allowed it, so an answer is not lost to a burst of
  // taps.
  if (msg.type == "takeover-answer") {
    PhoneStep answer;
    answer.kind = Kind::takeoverAnswer;
    answer.allow = msg.allow;
    return answer;
  }
  if (!wire::wellFormedCommand(msg)) {
    refusals.refuse(Refusal::badMessage, "phone_closed",
                    {{"reason", "bad_message"}, {"session", hash}});
    phone.close(phone_close::policy, "bad message");
    return closed();
  }
  // Dereferencing id and name relies on the wellFormedCommand check above, so keep that check
  // first.
  std::uint64_t id = *msg.id;
  std::optional<Refusal> why;
  // The first matching reason wins, and the connection stays open. Lateness equal to the limit
  // still passes.
  if (!allowed) {
    why = Refusal::commandRateLimited;
  } else if (!isRelayedCommand(*msg.name)) {
    why = Refusal::unknownCommand;
  } else if (late > limits_.lateCommandLimit) {
    why = Refusal::lateCommand;
  }
  if (why) {
    rejectCommand(phone, id, *why, hash, refusals);
    return {};
  }
  PhoneStep relay;
  relay.kind = Kind::relay;
  relay.id = id;
  relay.name = std::move(*msg.name);
  return relay;
}

void rejectCommand(Peer& phone, std::uint64_t id, Refusal why, std::string_view hash,
                   RefusalLog& refusals) {
  refusals.refuse(why, "command_refused", {{"reason", refusalName(why)}, {"session", hash}});
  phone.send(wire::rejected(id, why));
}

void refuseClaimed(Peer& phone, std::chrono::milliseconds grace, std::string_view hash,
                   RefusalLog& refusals) {
  refusals.refuse(Refusal::phoneClaimed, "phone_refused", {{"reason", "claimed"}, {"session", hash}});
  // Sent before the close, since the phone must get the grace period while the connection is open.
  phone.send(wire::refusedClaimed(grace));
  phone.close(phone_close::claimed, "another phone controls this presentation");
}

void tellEnded(Peer& phone, std::string_view reason) {
  phone.send(wire::ended(reason));
  phone.close(phone_close::sessionEnded, "session ended");
}

void closeReplaced(Peer& phone) {
  phone.close(phone_close::replaced, "replaced by a newer connection");
}
