/*
 * Keeps each pairing session in the shard its token selects and changes it under that shard's
 * mutex; the private steps that take a Session or a Shard's iterator assume the lock is held. A
 * session is opened, gets its presenter through reserving, joining and joined, and then passes on
 * the commands of the phone that holds its claim secret. Another phone can wait as candidate until
 * the controller allows it or has been away long enough. Expiry is noticed on lookup as well as by
 * sweeping, and sessions end through one function, which also gives back their place in the
 * admission counts.
 */
#include "hub.h"

#include <algorithm>

#include "delivery_report.h"
#include "event_log.h"
#include "refusal_log.h"
#include "token.h"

namespace {

namespace wire = phone_wire;

std::chrono::milliseconds milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

Hub::Hub(const Clock& clock, HubLimits limits, RefusalLog& refusals, std::size_t shards)
    : clock_(clock),
      limits_(limits),
      refusals_(refusals),
      metrics_(refusals.metrics()),
      phoneLimits_{.commandsPerSecond = limits.commandsPerSecond,
                   .floodLimit = limits.phoneFloodLimit,
                   .lateCommandLimit = milliseconds(limits.lateCommandLimit)},
      admission_(limits.tokensPerMinute, limits.waitingPerAddress, limits.maxSessions) {
  // Zero shards becomes one, so that shardOf has a shard to choose.
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) {
    shards_.push_back(std::make_unique<Shard>());
  }
}

std::size_t Hub::shardOf(std::string_view token) const {
  return tokenShard(token, shards_.size());
}

// The request is counted against the rate before the caps are tried. A place is then reserved
// before the token exists, so a failure after that point has to hand the place back.
std::expected<std::string, Refusal> Hub::openSession(const std::string& address) {
  auto now = clock_.now();
  if (!admission_.countRequest(address, now)) {
    refusals_.refuse(Refusal::tokenRateLimited, "token_refused",
           {{"reason", "rate_limited"}, {"peer", address}});
    return std::unexpected(Refusal::tokenRateLimited);
  }
  std::string source = addressGroup(address);
  // A cap reached may be held by sessions whose wait has run out.
  std::optional<Refusal> full = admission_.reserve(source);
  if (full) {
    // Sweeping locks every shard in turn, so this must run with no shard lock held. The
    // reservation is tried once more, not in a loop.
    sweep();
    full = admission_.reserve(source);
  }
  if (full) {
    refusals_.refuse(*full, "token_refused",
                     {{"reason", *full == Refusal::waitingCap ? "waiting_cap" : "session_cap"},
                      {"peer", address}});
    return std::unexpected(*full);
  }
  auto token = randomToken();
  if (!token) {
    admission_.ended(source, /*waiting=*/true);
    refusals_.refuse(Refusal::internalError, "token_refused",
           {{"reason", "random_source"}, {"error", token.error().message()}});
    return std::unexpected(Refusal::internalError);
  }
  Session s(tokenHash(*token), std::move(source), now, phoneLimits_);
  // Logged before the session goes into the map, because the move below takes the hash out of `s`.
  logEvent("session_opened", {{"session", s.hash}, {"peer", address}});
  Shard& sh = shard(*token);
  {
    std::lock_guard lock(sh.mutex);
    sh.sessions.emplace(*token, std::move(s));
  }
  metrics_.tokenIssued();
  return *token;
}

// A held or attached presenter stops expiry, but the start time never moves. With a wait of 10
// minutes, a session opened at 12:00 expires at 12:10 exactly; if its presenter's handshake fails
// at 12:11, the next lookup ends it.
bool Hub::expired(const Session& s) const {
  return !s.presenter && !s.presenterHeld && clock_.now() - s.opened >= limits_.pairingWait;
}

// Null means unknown or just expired, with no difference for the caller. The pointer is good only
// while the shard's lock is held.
Hub::Session* Hub::find(Shard& shard, std::string_view token) {
  auto it = shard.sessions.find(token);
  if (it == shard.sessions.end()) return nullptr;
  if (expired(it->second)) {
    end(shard, it, "expired");
    return nullptr;
  }
  return &it->second;
}

// Erases the session as its last step, so `it` and any reference to the session are dead when this
// returns.
void Hub::end(Shard& shard, Sessions::iterator it, std::string_view reason) {
  Session& s = it->second;
  logEvent("session_ended", {{"session", s.hash}, {"reason", reason}});
  for (const auto& phone : {s.phone, s.candidate}) {
    if (phone) tellEnded(*phone, reason);
  }
  if (s.presenter) {
    if (reason == "service-stopped") {
      s.presenter->close(phone_close::goingAway, "service stopping");
    } else {
      s.presenter->close(1000, "session ended");
    }
  }
  // The handshake decides, not the presenter pointer: admission hears of the pairing in
  // presenterJoined, so a session ended in mid-handshake still counts as waiting.
  admission_.ended(s.source, /*waiting=*/!s.presenterOpen);
  shard.sessions.erase(it);
}

std::optional<Refusal> Hub::reservePresenter(std::string_view token) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  Session* s = find(sh, token);
  if (!s) {
    refusals_.refuse(Refusal::badToken, "presenter_refused",
           {{"reason", "bad_token"}, {"session", token.empty() ? "-" : tokenHash(token)}});
    return Refusal::badToken;
  }
  if (s->presenter || s->presenterHeld) {
    refusals_.refuse(Refusal::presenterTaken, "presenter_refused",
           {{"reason", "presenter_taken"}, {"session", s->hash}});
    return Refusal::presenterTaken;
  }
  // Set under the same lock as the check, so of two upgrades racing for one token the second is
  // refused. The hold also keeps the session from expiring, and presenterJoining is what clears
  // it.
  s->presenterHeld = true;
  return std::nullopt;
}

void Hub::presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  Session* s = find(sh, token);
  if (!s) {
    // Its session ended while the place was held, as every session does
    // when the service stops.
    if (stopping_) return presenter->close(phone_close::goingAway, "service stopping");
    return presenter->close(1000, "session ended");
  }
  // The hold gives way to the pointer under one lock, leaving no moment when another presenter
  // could reserve the place.
  s->presenterHeld = false;
  s->presenter = std::move(presenter);
}

void Hub::presenterJoined(std::string_view token, const Peer* presenter) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  auto it = sh.sessions.find(token);
  // The pointer comparison ignores a connection that is not this session's presenter. No expiry
  // check is needed, since a session with a presenter does not expire.
  if (it == sh.sessions.end() || it->second.presenter.get() != presenter) return;
  Session& s = it->second;
  s.presenterOpen = true;
  admission_.paired(s.source);
  logEvent("presenter_connected", {{"session", s.hash}});
  if (s.phone) s.phone->send(wire::presenterConnected());
}

void Hub::presenterLeft(std::string_view token, const Peer* presenter) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  auto it = sh.sessions.find(token);
  if (it == sh.sessions.end() || it->second.presenter.get() != presenter) return;
  Session& s = it->second;
  if (!s.presenterOpen) {
    // The handshake failed: the session is still waiting for its presenter.
    logEvent("presenter_handshake_failed", {{"session", s.hash}});
    s.presenter.reset();
    return;
  }
  // Cleared first so that ending the session does not close a connection that has already ended.
  s.presenter.reset();
  end(sh, it, "presenter-gone");
}

bool Hub::sessionLive(std::string_view token) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  return find(sh, token) != nullptr;
}

void Hub::phoneMessage(std::string_view token, const std::shared_ptr<Peer>& phone,
                       std::string_view text) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  Session* s = find(sh, token);
  if (!s) return tellEnded(*phone, stopping_ ? "service-stopped" : "expired");
  // The connection's identity decides how its text is read. A phone that was replaced or turned
  // away matches neither pointer, so anything more it sends is taken as a hello.
  if (s->phone == phone) {
    controllerMessage(*s, phone, text);
  } else if (s->candidate == phone) {
    candidateMessage(*s, text);
  } else {
    hello(*s, phone, text);
  }
}

void Hub::hello(Session& s, const std::shared_ptr<Peer>& phone, std::string_view text) {
  std::optional<wire::Message> msg = readHello(text, *phone, s.hash, refusals_);
  if (!msg) return;
  const std::optional<std::string>& claim = msg->claim;
  // The cases are tried in order: an unclaimed session goes to the first hello, whatever claim or
  // takeover flag it carries; then a matching secret wins over the takeover flag; then a takeover
  // request; the rest are refused.
  if (s.claim.empty()) {
    auto secret = randomToken();
    if (!secret) {
      refusals_.refuse(Refusal::internalError, "phone_refused",
             {{"reason", "random_source"}, {"session", s.hash}});
      phone->close(phone_close::internalError, "internal error");
      return;
    }
    s.claim = *secret;
    logEvent("phone_claimed", {{"session", s.hash}});
  } else if (claim && secretsEqual(*claim, s.claim)) {
    // The same phone may return before its old connection is seen to end. When phoneLeft comes for
    // the old one, it no longer matches and changes nothing.
    if (s.phone) closeReplaced(*s.phone);
    logEvent("phone_returned", {{"session", s.hash}});
  } else if (msg->takeover) {
    return askToTakeOver(s, phone);
  } else {
    return refuseClaimed(*phone, milliseconds(limits_.takeoverGrace), s.hash, refusals_);
  }
  s.phone = phone;
  // A return restarts the grace: with 60 s of grace and 40 s already away, a waiting candidate is
  // back to the full 60 s.
  s.phoneSeen = clock_.now();
  s.traffic.welcomed(msg->at, s.phoneSeen);
  phone->send(wire::welcome(s.claim, s.presenterOpen, s.presenterAnswering));
  // The candidate may have asked while this phone was away, so the question is put now; `asked`
  // records that a withdrawal must be told too.
  if (s.candidate) {
    s.asked = true;
    phone->send(wire::takeoverRequest());
  }
}

void Hub::controllerMessage(Session& s, const std::shared_ptr<Peer>& phone,
                            std::string_view text) {
  // Any message counts as a sign of life, even one the traffic check goes on to refuse.
  s.phoneSeen = clock_.now();
  PhoneStep step = s.traffic.next(text, s.phoneSeen, *phone, s.hash, refusals_);
  using Kind = PhoneStep::Kind;
  if (step.kind == Kind::relay) return command(s, phone, step.id, step.name);
  if (step.kind != Kind::takeoverAnswer) return;
  if (!s.candidate) return;  // the asking phone has gone meanwhile
  if (step.allow) return grantTakeover(s, "allowed");
  logEvent("takeover_denied", {{"session", s.hash}});
  s.candidate->send(wire::refusedDenied());
  s.candidate->close(phone_close::claimed, "takeover denied");
  s.candidate.reset();
  s.asked = false;
}

void Hub::askToTakeOver(Session& s, const std::shared_ptr<Peer>& phone) {
  if (s.candidate) {
    // One request at a time: the newer one stands.
    s.candidate->send(wire::refusedClaimed());
    s.candidate->close(phone_close::claimed, "another phone asked to take over");
  }
  logEvent("takeover_requested", {{"session", s.hash}});
  s.candidate = phone;
  s.asked = false;
  if (s.phone) {
    s.asked = true;
    s.phone->send(wire::takeoverRequest());
  }
  // The candidate is already stored, as this call acts on it. If the controller has been away for
  // the whole grace, the takeover is granted at once, even just after asking.
  checkTakeover(s, /*tell=*/true);
}

// A ping is all a candidate may send. Each one is answered with the time left, or brings the grant
// itself without waiting for a sweep.
void Hub::candidateMessage(Session& s, std::string_view text) {
  if (wire::parse(text).type != "ping") {
    refusals_.refuse(Refusal::badMessage, "phone_closed",
           {{"reason", "bad_message"}, {"session", s.hash}});
    s.candidate->close(phone_close::policy, "bad message");
    s.candidate.reset();
    // The controlling phone stops asking its user.
    if (s.asked && s.phone) s.phone->send(wire::takeoverWithdrawn());
    s.asked = false;
    return;
  }
  checkTakeover(s, /*tell=*/true);
}

void Hub::checkTakeover(Session& s, bool tell) {
  if (!s.candidate) return;
  auto away = clock_.now() - s.phoneSeen;
  // With a grace of 60000 ms, a controller last heard from 19000 ms ago leaves a wait of 41000; at
  // 60000 the takeover is granted.
  if (away >= limits_.takeoverGrace) return grantTakeover(s, "grace");
  if (!tell) return;
  s.candidate->send(wire::takeoverWaiting(milliseconds(limits_.takeoverGrace - away),
                                           s.phone != nullptr));
}

void Hub::grantTakeover(Session& s, std::string_view why) {
  // Drawn before anything changes, so that a failure costs the candidate its connection but leaves
  // the controller and its secret in place.
  auto secret = randomToken();
  if (!secret) {
    refusals_.refuse(Refusal::internalError, "phone_refused",
           {{"reason", "random_source"}, {"session", s.hash}});
    s.candidate->close(phone_close::internalError, "internal error");
    s.candidate.reset();
    return;
  }
  if (s.phone) {
    s.phone->send(wire::takenOver());
    s.phone->close(phone_close::replaced, "taken over by another phone");
  }
  logEvent("takeover_granted", {{"session", s.hash}, {"reason", why}});
  // Overwriting the claim is what shuts the old phone out: its secret no longer matches in hello.
  s.claim = *secret;
  s.phone = std::move(s.candidate);
  s.candidate.reset();
  s.asked = false;
  s.phoneSeen = clock_.now();
  s.traffic.welcomed(std::nullopt, s.phoneSeen);
  s.phone->send(wire::welcome(s.claim, s.presenterOpen, s.presenterAnswering));
}

// A command that passed the phone's checks (phone_traffic.h), for the
// presenter if there is one.
void Hub::command(Session& s, const std::shared_ptr<Peer>& phone, std::uint64_t id,
                  const std::string& name) {
  // A presenter still in its handshake is treated as none.
  if (!s.presenter || !s.presenterOpen) {
    return rejectCommand(*phone, id, Refusal::noPresenter, s.hash, refusals_);
  }
  // The callbacks hold the metrics, the refusal log, a weak phone and a copy of the hash, but
  // nothing of the session, so an outcome may arrive after the session has been erased.
  s.presenter->deliver(name, countDelivery(metrics_, reportToPhone(phone, id, s.hash, refusals_)));
}

void Hub::presenterAnswering(std::string_view token, const Peer* presenter, bool answering) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  auto it = sh.sessions.find(token);
  if (it == sh.sessions.end() || it->second.presenter.get() != presenter) return;
  Session& s = it->second;
  // Repeated reports are dropped, so the phone and the log hear of changes alone.
  if (s.presenterAnswering == answering) return;
  s.presenterAnswering = answering;
  logEvent(answering ? "presenter_answering" : "presenter_not_answering", {{"session", s.hash}});
  if (s.phone && s.presenterOpen) s.phone->send(wire::presenterAnswering(answering));
}

void Hub::phoneLeft(std::string_view token, const Peer* phone) {
  Shard& sh = shard(token);
  std::lock_guard lock(sh.mutex);
  auto it = sh.sessions.find(token);
  if (it == sh.sessions.end()) return;
  Session& s = it->second;
  // The claim stays when the controller leaves, so the phone can come back with its secret.
  if (s.phone.get() == phone) {
    s.phone.reset();
    s.phoneSeen = clock_.now();  // away from now on
    logEvent("phone_left", {{"session", s.hash}});
  } else if (s.candidate.get() == phone) {
    s.candidate.reset();
    // A controller that was never asked has no question to take back.
    if (s.asked && s.phone) s.phone->send(wire::takeoverWithdrawn());
    s.asked = false;
    logEvent("takeover_withdrawn", {{"session", s.hash}});
  }
}

void Hub::sweep() {
  // One shard is locked at a time, so the others go on serving meanwhile.
  for (auto& sh : shards_) sweep(*sh);
  admission_.forgetIdle(clock_.now());
}

void Hub::sweep(Shard& shard) {
  std::lock_guard lock(shard.mutex);
  for (auto it = shard.sessions.begin(); it != shard.sessions.end();) {
    // Taken before the session may be erased; erasing from an unordered_map leaves iterators to
    // other elements valid.
    auto next = std::next(it);
    if (expired(it->second)) {
      end(shard, it, "expired");
    } else {
      // Grants without telling: a candidate hears its remaining wait in reply to its own pings,
      // not at every sweep.
      checkTakeover(it->second, /*tell=*/false);
    }
    it = next;
  }
}

void Hub::shutdown() {
  // Set before the sessions are ended, so a presenter that finds its session gone is closed as
  // stopping rather than as ended.
  stopping_ = true;
  for (auto& sh : shards_) {
    std::lock_guard lock(sh->mutex);
    while (!sh->sessions.empty()) end(*sh, sh->sessions.begin(), "service-stopped");
  }
}

// Shards are counted one after another, so the totals are not a snapshot of one instant. A session
// in mid-handshake counts as waiting, and candidates are not counted as phones.
Metrics::Gauges Hub::gauges() {
  Metrics::Gauges g;
  for (auto& sh : shards_) {
    std::lock_guard lock(sh->mutex);
    for (const auto& [token, s] : sh->sessions) {
      if (s.presenterOpen) {
        ++g.sessionsPaired;
      } else {
        ++g.sessionsWaiting;
      }
      if (s.phone) ++g.phones;
    }
  }
  return g;
}
