/*
 * Reads a phone's JSON text into a Message and builds the service's replies as compact JSON
 * strings. Reading is lenient: a member that is absent or of the wrong type leaves its field at
 * the default, so it is for the caller to refuse what lacks something, as wellFormedCommand does.
 * No state is kept between calls.
 */
#include "phone_wire.h"

#include <nlohmann/json.hpp>

namespace phone_wire {

using json = nlohmann::json;

Message parse(std::string_view text) {
  Message m;
  // Malformed text gives a discarded value instead of an exception; that is no object either, so
  // it ends like an array or a bare number, with an empty type.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return m;
  auto string = [&j](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Only a literal true counts: 1 or "true" reads as false, so neither a takeover nor consent to
  // one is inferred.
  auto isTrue = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  m.type = string("type").value_or("");
  m.claim = string("claim");
  m.takeover = isTrue("takeover");
  m.allow = isTrue("allow");
  m.name = string("name");
  // 7 is taken, but -7, 7.0 and "7" leave the id empty, which makes a command malformed.
  if (auto id = j.find("id"); id != j.end() && id->is_number_unsigned()) {
    m.id = id->get<std::uint64_t>();
  }
  // Unlike the id, a negative integer is accepted here; a fraction is dropped.
  if (auto at = j.find("at"); at != j.end() && at->is_number_integer()) {
    m.at = at->get<std::int64_t>();
  }
  return m;
}

std::string_view rejectionReason(Refusal why) {
  switch (why) {
    case Refusal::unknownCommand: return "unknown-command";
    case Refusal::commandRateLimited: return "rate-limited";
    case Refusal::noPresenter: return "no-presenter";
    case Refusal::presenterBusy: return "busy";
    case Refusal::lateCommand: return "late";
    // Refusals without a word of their own, such as ackTimeout, end here.
    default: return "undelivered";
  }
}

std::string welcome(std::string_view claim, bool presenter, bool answering) {
  json j{{"type", "welcome"}, {"claim", claim}, {"presenter", presenter}};
  if (presenter && !answering) j["answering"] = false;
  return j.dump();
}
std::string presenterConnected() { return json{{"type", "presenter"}, {"connected", true}}.dump(); }
std::string presenterAnswering(bool answering) {
  return json{{"type", "presenter"}, {"connected", true}, {"answering", answering}}.dump();
}
std::string ack(std::uint64_t id, bool late) {
  // ack(7) gives {"id":7,"type":"ack"}; a missing "late" means false.
  json j{{"type", "ack"}, {"id", id}};
  if (late) j["late"] = true;
  return j.dump();
}
std::string unconfirmed(std::uint64_t id) { return json{{"type", "unconfirmed"}, {"id", id}}.dump(); }
std::string rejected(std::uint64_t id, std::string_view reason) {
  return json{{"type", "rejected"}, {"id", id}, {"reason", reason}}.dump();
}
std::string pong() { return json{{"type", "pong"}}.dump(); }
std::string refusedClaimed(std::chrono::milliseconds grace) {
  return json{{"type", "refused"}, {"reason", "claimed"}, {"grace", grace.count()}}.dump();
}
std::string refusedClaimed() { return json{{"type", "refused"}, {"reason", "claimed"}}.dump(); }
std::string refusedDenied() { return json{{"type", "refused"}, {"reason", "denied"}}.dump(); }
std::string takeoverWaiting(std::chrono::milliseconds wait, bool asked) {
  return json{{"type", "takeover-waiting"}, {"wait", wait.count()}, {"asked", asked}}.dump();
}
std::string takeoverRequest() { return json{{"type", "takeover-request"}}.dump(); }
std::string takeoverWithdrawn() { return json{{"type", "takeover-withdrawn"}}.dump(); }
std::string takenOver() { return json{{"type", "taken-over"}}.dump(); }
std::string ended(std::string_view reason) {
  return json{{"type", "ended"}, {"reason", reason}}.dump();
}

}  // namespace phone_wire
