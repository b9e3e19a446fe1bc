/*
 * Holds the pairing sessions, keyed by token, and relays commands from a session's phone to its
 * presenter. openSession adds an entry; a presenter then goes through checkPresenter,
 * presenterJoining and presenterJoined in that order, while a phone's messages go to hello until
 * it is admitted and to command afterwards. A session leaves the map through end, which tells both
 * sides first. Leave and join calls compare the connection with the stored one, so late news of a
 * replaced connection changes nothing.
 */
#include "hub.h"

#include <array>
#include <nlohmann/json.hpp>

#include "event_log.h"
#include "refusal_log.h"
#include "token.h"

namespace {

using json = nlohmann::json;

// The name is sent to the presenter exactly as listed here, and the comparison is case-sensitive:
// "exit" is refused, "Exit" is relayed.
constexpr std::array<std::string_view, 5> kCommands = {
    "PlayFromPresentSlide", "PlayFromFirstSlide", "Exit", "SlideNext", "SlidePreviously"};

// These words go to the phone and differ from refusalName, which serves logs and metrics. A new
// reason passed to reject needs its own case, or the phone is told "undelivered".
std::string_view rejectionReason(Refusal why) {
  switch (why) {
    case Refusal::unknownCommand: return "unknown-command";
    case Refusal::commandRateLimited: return "rate-limited";
    case Refusal::noPresenter: return "no-presenter";
    default: return "undelivered";
  }
}

// The JSON object in `text`, or a discarded value when it is not one.
json parseObject(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Valid JSON that is no object, such as 5 or [], becomes discarded too, so callers have one test
  // for both failures.
  if (!j.is_object()) return json(json::value_t::discarded);
  return j;
}

std::optional<std::string> stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  // A member of another type counts as absent, so the conversion below cannot throw on a type
  // mismatch.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool isRelayedCommand(std::string_view name) {
  for (auto c : kCommands) {
    if (c == name) return true;
  }
  return false;
}

Hub::Hub(const Clock& clock, HubLimits limits, Metrics& metrics)
    : clock_(clock), limits_(limits), metrics_(metrics) {}

std::expected<std::string, Refusal> Hub::openSession(const std::string& address) {
  auto now = clock_.now();
  // try_emplace keeps the limiter an address already has; a fresh one on each request would never
  // refuse.
  auto [limiter, added] =
      tokenRequests_.try_emplace(address, limits_.tokensPerMinute, std::chrono::minutes(1));
  if (!limiter->second.allow(now)) {
    refuse(metrics_, Refusal::tokenRateLimited, "token_refused",
           {{"reason", "rate_limited"}, {"peer", address}});
    return std::unexpected(Refusal::tokenRateLimited);
  }
  // Expired sessions hold their place until looked up or swept. With a cap of 100 and 3 of 100
  // sessions expired, the sweep leaves 97 and the request goes on. It may also erase from
  // tokenRequests_, so limiter must not be used after this.
  if (sessions_.size() >= limits_.maxSessions) sweep();
  if (sessions_.size() >= limits_.maxSessions) {
    refuse(metrics_, Refusal::sessionCap, "token_refused",
           {{"reason", "session_cap"}, {"peer", address}});
    return std::unexpected(Refusal::sessionCap);
  }
  auto token = randomToken();
  if (!token) {
    refuse(metrics_, Refusal::internalError, "token_refused",
           {{"reason", "random_source"}, {"error", token.error().message()}});
    return std::unexpected(Refusal::internalError);
  }
  Session s(tokenHash(*token), now,
            SlidingWindow(limits_.commandsPerSecond, std::chrono::seconds(1)));
  // Logged before the move below, which may leave s.hash empty.
  logEvent("session_opened", {{"session", s.hash}, {"peer", address}});
  sessions_.emplace(*token, std::move(s));
  metrics_.tokenIssued();
  return *token;
}

// Only a session without a presenter expires, and it does so at the limit itself: with a wait of
// 300 s it is live at 299 s and expired at 300 s.
bool Hub::expired(const Session& s) const {
  return !s.presenter && clock_.now() - s.opened >= limits_.pairingWait;
}

// Ends an expired session on the way, so a lookup can change the map. The pointer is valid only
// until that session is erased.
Hub::Session* Hub::find(std::string_view token) {
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return nullptr;
  if (expired(it->second)) {
    end(it, "expired");
    return nullptr;
  }
  return &it->second;
}

// Invalidates the iterator and any pointer or reference to the session. The erase comes last
// because s refers into the entry.
void Hub::end(Sessions::iterator it, std::string_view reason) {
  Session& s = it->second;
  logEvent("session_ended", {{"session", s.hash}, {"reason", reason}});
  if (s.phone) {
    // Sent before the close, so that the phone learns the reason while it can still receive.
    s.phone->send(json{{"type", "ended"}, {"reason", reason}}.dump());
    s.phone->close(phone_close::sessionEnded, "session ended");
  }
  if (s.presenter) s.presenter->close(1000, "session ended");
  sessions_.erase(it);
}

// Tests only and reserves nothing; presenterJoining is what fills the place.
std::optional<Refusal> Hub::checkPresenter(std::string_view token) {
  Session* s = find(token);
  if (!s) {
    refuse(metrics_, Refusal::badToken, "presenter_refused",
           {{"reason", "bad_token"}, {"session", token.empty() ? "-" : tokenHash(token)}});
    return Refusal::badToken;
  }
  if (s->presenter) {
    refuse(metrics_, Refusal::presenterTaken, "presenter_refused",
           {{"reason", "presenter_taken"}, {"session", s->hash}});
    return Refusal::presenterTaken;
  }
  return std::nullopt;
}

// Stores the presenter while presenterOpen is still false: the session can no longer expire and a
// second presenter is refused, but commands are not relayed yet. If the session has gone, nothing
// is stored.
void Hub::presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) {
  if (Session* s = find(token)) s->presenter = std::move(presenter);
}

void Hub::presenterJoined(std::string_view token, const Peer* presenter) {
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end() || it->second.presenter.get() != presenter) return;
  Session& s = it->second;
  s.presenterOpen = true;
  logEvent("presenter_connected", {{"session", s.hash}});
  if (s.phone) s.phone->send(json{{"type", "presenter"}, {"connected", true}}.dump());
}

void Hub::presenterLeft(std::string_view token, const Peer* presenter) {
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end() || it->second.presenter.get() != presenter) return;
  Session& s = it->second;
  if (!s.presenterOpen) {
    // The handshake failed: the session is still waiting for its presenter.
    logEvent("presenter_handshake_failed", {{"session", s.hash}});
    // Makes the place free again. The wait still counts from s.opened, so a session past its limit
    // expires at the next lookup.
    s.presenter.reset();
    return;
  }
  // Cleared first, so that end does not close a connection that has already gone.
  s.presenter.reset();
  end(it, "presenter-gone");
}

bool Hub::sessionLive(std::string_view token) { return find(token) != nullptr; }

void Hub::phoneMessage(std::string_view token, const std::shared_ptr<Peer>& phone,
                       std::string_view text) {
  Session* s = find(token);
  if (!s) {
    phone->send(json{{"type", "ended"}, {"reason", "expired"}}.dump());
    phone->close(phone_close::sessionEnded, "session ended");
    return;
  }
  // A phone that was replaced no longer matches, so its next message is judged as a hello again.
  if (s->phone != phone) {
    hello(*s, phone, text);
  } else {
    command(*s, phone, text);
  }
}

void Hub::hello(Session& s, const std::shared_ptr<Peer>& phone, std::string_view text) {
  json msg = parseObject(text);
  // An absent type is an empty optional, which compares unequal to "hello" and is refused as well.
  if (msg.is_discarded() || stringMember(msg, "type") != "hello") {
    refuse(metrics_, Refusal::badMessage, "phone_refused",
           {{"reason", "bad_hello"}, {"session", s.hash}});
    phone->close(phone_close::policy, "expected hello");
    return;
  }
  std::optional<std::string> claim = stringMember(msg, "claim");
  // An empty claim means that no phone has been admitted yet; whatever claim the first one sends
  // is ignored. phoneLeft keeps the claim, so a second phone is refused even while the first is
  // away.
  if (s.claim.empty()) {
    auto secret = randomToken();
    if (!secret) {
      refuse(metrics_, Refusal::internalError, "phone_refused",
             {{"reason", "random_source"}, {"session", s.hash}});
      phone->close(1011, "internal error");
      return;
    }
    s.claim = *secret;
    logEvent("phone_claimed", {{"session", s.hash}});
  } else if (claim && secretsEqual(*claim, s.claim)) {
    // The older connection's later phoneLeft finds another phone stored and does nothing.
    if (s.phone) s.phone->close(phone_close::replaced, "replaced by a newer connection");
    logEvent("phone_returned", {{"session", s.hash}});
  } else {
    refuse(metrics_, Refusal::phoneClaimed, "phone_refused",
           {{"reason", "claimed"}, {"session", s.hash}});
    phone->send(json{{"type", "refused"}, {"reason", "claimed"}}.dump());
    phone->close(phone_close::claimed, "another phone controls this presentation");
    return;
  }
  s.phone = phone;
  phone->send(
      json{{"type", "welcome"}, {"claim", s.claim}, {"presenter", s.presenterOpen}}.dump());
}

// Counts and answers each refusal, but logs only the first of a throttled run: 50 commands over
// the rate give 50 counts, 50 replies and one log line.
void Hub::reject(Session& s, Peer& phone, std::uint64_t id, Refusal why) {
  metrics_.refused(why);
  phone.send(json{{"type", "rejected"}, {"id", id}, {"reason", rejectionReason(why)}}.dump());
  if (why == Refusal::commandRateLimited) {
    if (s.throttleLogged) return;
    s.throttleLogged = true;
  }
  logEvent("command_refused", {{"reason", refusalName(why)}, {"session", s.hash}});
}

// A message that breaks the protocol closes the connection; a well-formed command that cannot be
// relayed is answered by its id and leaves it open.
void Hub::command(Session& s, const std::shared_ptr<Peer>& phone, std::string_view text) {
  json msg = parseObject(text);
  auto id = msg.is_discarded() ? msg.end() : msg.find("id");
  std::optional<std::string> name;
  if (!msg.is_discarded()) name = stringMember(msg, "name");
  // The discarded test comes first, so id is not dereferenced for unparsed text. An id of 7
  // passes; -1, 1.5 and "7" do not.
  if (msg.is_discarded() || stringMember(msg, "type") != "command" || !name ||
      id == msg.end() || !id->is_number_unsigned()) {
    refuse(metrics_, Refusal::badMessage, "phone_closed",
           {{"reason", "bad_message"}, {"session", s.hash}});
    phone->close(phone_close::policy, "bad message");
    return;
  }
  std::uint64_t seq = id->get<std::uint64_t>();
  // Checked ahead of the limiter, so an unknown name does not reach it.
  if (!isRelayedCommand(*name)) return reject(s, *phone, seq, Refusal::unknownCommand);
  if (!s.commands.allow(clock_.now())) return reject(s, *phone, seq, Refusal::commandRateLimited);
  // An allowed command ends the throttled run, so the next excess is logged again.
  s.throttleLogged = false;
  if (!s.presenter || !s.presenterOpen) return reject(s, *phone, seq, Refusal::noPresenter);

  // Weak, so that a pending send does not keep a departed phone alive.
  std::weak_ptr<Peer> weakPhone = phone;
  // The session may be gone when this runs, so the hash and name are copied and s is not captured.
  // The hub itself must outlive pending sends. An ack means that the command was written, not that
  // the presenter acted on it.
  s.presenter->send(*name, [this, weakPhone, seq, hash = s.hash, command = *name](bool written) {
    auto phone = weakPhone.lock();
    if (written) {
      metrics_.commandRelayed();
      logEvent("command_relayed", {{"session", hash}, {"command", command}});
      if (phone) phone->send(json{{"type", "ack"}, {"id", seq}}.dump());
    } else {
      refuse(metrics_, Refusal::noPresenter, "command_refused",
             {{"reason", "undelivered"}, {"session", hash}});
      if (phone) {
        phone->send(json{{"type", "rejected"}, {"id", seq}, {"reason", "undelivered"}}.dump());
      }
    }
  });
}

// The session and its claim stay, so the same phone can come back with a hello.
void Hub::phoneLeft(std::string_view token, const Peer* phone) {
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end() || it->second.phone.get() != phone) return;
  it->second.phone.reset();
  logEvent("phone_left", {{"session", it->second.hash}});
}

void Hub::sweep() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Taken before end erases the entry and invalidates the iterator.
    auto next = std::next(it);
    if (expired(it->second)) end(it, "expired");
    it = next;
  }
  auto now = clock_.now();
  // Without this the map would keep a limiter for each address that ever asked for a token.
  std::erase_if(tokenRequests_, [now](const auto& entry) { return entry.second.idle(now); });
}

Metrics::Gauges Hub::gauges() const {
  Metrics::Gauges g;
  for (const auto& [token, s] : sessions_) {
    // A presenter still in its handshake counts as waiting, as does an expired session not yet
    // removed.
    if (s.presenterOpen) {
      ++g.sessionsPaired;
    } else {
      ++g.sessionsWaiting;
    }
    if (s.phone) ++g.phones;
  }
  return g;
}
