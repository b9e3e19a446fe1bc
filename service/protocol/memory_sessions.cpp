/*
 * Holds the sessions in stripes, each a map under its own mutex, keyed by the digest of the token.
 * A call locks the stripe, looks the session up with find, which drops it if its time has run out,
 * changes it, and posts events to the other instances while the lock is held. The request rates,
 * the waiting sets and the live count span the stripes and have a second lock, countsMutex_, which
 * is taken after a stripe's lock and never before it. An ended session stays for a while as a
 * record, so that late calls still learn the reason.
 */
#include "memory_sessions.h"

#include <nlohmann/json.hpp>

#include "token.h"

using json = nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// Claim secrets are held as their digest, as Redis holds them, so that the
// answers are the same for every secret (the empty one included).
std::string digest(const std::string& secret) { return sessionId(secret); }

// Drops the waiting sessions whose pairing wait ended by `now`.
void dropPassed(std::set<std::pair<Clock::time_point, std::string>>& waiting, Clock::time_point now) {
  while (!waiting.empty() && waiting.begin()->first <= now) waiting.erase(waiting.begin());
}

}  // namespace

MemorySessions::MemorySessions(const Clock& clock, MemoryBus& bus, StoreLimits limits,
                               std::size_t maxSessions)
    : clock_(clock), bus_(bus), limits_(limits), maxSessions_(maxSessions) {}

// Four hex digits give 0 to 65535, for example "01a4" gives 420, which is then reduced to a
// stripe. An id that does not start with a hex digit would make stoul throw.
MemorySessions::Stripe& MemorySessions::stripeOf(const std::string& sid) {
  // The id is a SHA-256 in hex: its first digits are as good as any hash.
  std::size_t h = std::stoul(sid.substr(0, 4), nullptr, 16);
  return stripes_[h % kStripes];
}

// The caller must hold the stripe's lock and may use the pointer only while it does. Ended
// sessions are returned as well until their record runs out, so callers that need a living one
// must look at the state.
MemorySessions::Session* MemorySessions::find(Stripe& stripe, const std::string& sid,
                                              time_point now) {
  auto it = stripe.sessions.find(sid);
  if (it == stripe.sessions.end()) return nullptr;
  // No `expires` means no time limit, as while a presenter holds the session. The moment itself
  // already counts as passed.
  if (it->second.expires && now >= *it->second.expires) {
    expire(sid, it->second);
    stripe.sessions.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Makes a blank session, putting away one that still stands under the id, usually an ended record.
// The new one is not counted in live_: open does that before the call, the restores after it.
MemorySessions::Session& MemorySessions::create(Stripe& stripe, const std::string& sid) {
  auto it = stripe.sessions.find(sid);
  if (it != stripe.sessions.end()) {
    expire(sid, it->second);
    stripe.sessions.erase(it);
  }
  return stripe.sessions.try_emplace(sid, limits_).first->second;
}

// Settles the counts and tells the phones, but leaves the erasing to the caller, who must do it
// right after or live_ would be lowered twice.
void MemorySessions::expire(const std::string& sid, Session& s) {
  stopWaiting(sid, s);
  // endSession has already lowered live_ and told the phones, so an ended record goes quietly.
  if (s.state == Session::State::ended) return;
  {
    std::lock_guard counts(countsMutex_);
    --live_;
  }
  // Redis lets the key go without a word, and a phone waiting on it learns
  // only from its next command; here it learns at once, as from endSession.
  tell(s.phone, json{{"t", "ended"}, {"s", sid}, {"e", s.epoch}, {"reason", "expired"}}.dump());
  // The phone asking for a takeover has no epoch yet and gets 0. When it is on the same instance
  // as the claiming phone, the one event above serves for both.
  if (!s.cand.empty() && s.cand != s.phone) {
    tell(s.cand, json{{"t", "ended"}, {"s", sid}, {"e", 0}, {"reason", "expired"}}.dump());
  }
}

// For sessions made by a restore. These do not look at the cap, so live_ can rise above
// maxSessions_, which is why open tests with >= and not ==.
void MemorySessions::countLive() {
  std::lock_guard counts(countsMutex_);
  ++live_;
}

// An empty name means that nobody has the place. The result of send is dropped, as an instance
// that has left needs no news. Sending only posts, so this may be called under the locks.
void MemorySessions::tell(const std::string& instance, const std::string& event) {
  if (!instance.empty()) bus_.send(instance, event);
}

// Takes the session out of its group's cap; an empty wkey marks it as out, so a second call does
// nothing. The set entry is found by the exact deadline and id, so the deadline must not change
// while wkey is set. The entry may be gone already, dropped by open or sweep once its time had
// passed.
void MemorySessions::stopWaiting(const std::string& sid, Session& s) {
  if (s.wkey.empty()) return;
  std::lock_guard counts(countsMutex_);
  auto group = waiting_.find(s.wkey);
  if (group != waiting_.end()) {
    group->second.erase({s.deadline, sid});
    if (group->second.empty()) waiting_.erase(group);
  }
  s.wkey.clear();
}

// Turns the session into a record of why it ended. The presenter is cleared, so later calls from
// its instance no longer match and answer false.
void MemorySessions::endSession(const std::string& sid, Session& s, const std::string& reason,
                                time_point now) {
  stopWaiting(sid, s);
  if (s.state != Session::State::ended) {
    std::lock_guard counts(countsMutex_);
    --live_;
  }
  // Copied because the field is cleared before the event to it is sent.
  std::string cand = s.cand;
  s.state = Session::State::ended;
  s.reason = reason;
  s.presenter.clear();
  s.popen = false;
  s.cand.clear();
  // From here `expires` times the record itself, and find or sweep removes it when that has
  // passed.
  s.expires = now + limits_.endedKept;
  tell(s.phone, json{{"t", "ended"}, {"s", sid}, {"e", s.epoch}, {"reason", reason}}.dump());
  if (!cand.empty() && cand != s.phone) {
    tell(cand, json{{"t", "ended"}, {"s", sid}, {"e", 0}, {"reason", reason}}.dump());
  }
}

// The phone asking becomes the claiming phone; the one before is told it
// was taken over.
MemorySessions::Takeover MemorySessions::grant(const std::string& sid, Session& s, time_point now) {
  // The events below need the old holder and the old epoch, which the next lines overwrite.
  std::string cand = s.cand, before = s.phone;
  long long cno = s.cno, beforeEpoch = s.epoch;
  // Raising the epoch is what shuts the old phone out: going from 3 to 4, its next relay with 3 is
  // answered as replaced. It is told with 3, the new phone with 4.
  long long epoch = ++s.epoch;
  s.claim = s.cfresh;
  s.phone = cand;
  s.cand.clear();
  s.cfresh.clear();
  s.seen = now;
  tell(before, json{{"t", "taken-over"}, {"s", sid}, {"e", beforeEpoch}}.dump());
  tell(cand, json{{"t", "granted"}, {"s", sid}, {"c", cno}, {"e", epoch}, {"p", s.popen ? 1 : 0}}.dump());
  Takeover t;
  t.state = Takeover::State::granted;
  t.number = epoch;
  t.presenter = s.popen;
  return t;
}

// Granted once the claiming phone has been away for the grace, else how
// long is left and whether it is connected (and so asked).
MemorySessions::Takeover MemorySessions::takeoverState(const std::string& sid, Session& s,
                                                       time_point now) {
  // Never heard of: away since forever, as Redis reads a missing `seen`.
  if (!s.seen || now - *s.seen >= limits_.takeoverGrace) return grant(sid, s, now);
  Takeover t;
  t.state = Takeover::State::waiting;
  t.number = s.cno;
  // With a grace of 30 s and 10 s away, 20 s are left. Cutting the time away to whole milliseconds
  // can only lengthen the wait, so it stays above zero.
  t.wait = limits_.takeoverGrace - duration_cast<milliseconds>(now - *s.seen);
  t.asked = !s.phone.empty();
  return t;
}

MemorySessions::Open MemorySessions::open(const std::string& address, const std::string& group,
                                          const std::string& token) {
  // The first attempt charges the address's rate; the second passes counted=true so that one
  // request is not charged twice. The sweep between them locks the stripes in turn and so needs
  // this thread to hold none.
  Open answer = open(address, group, token, /*counted=*/false);
  if (answer != Open::sessionCap) return answer;
  // The cap may be held by sessions whose wait has run out.
  sweep(clock_.now());
  return open(address, group, token, /*counted=*/true);
}

// The rate is tested first, so a request then refused by one of the caps has still used up part of
// its address's allowance.
MemorySessions::Open MemorySessions::open(const std::string& address, const std::string& group,
                                          const std::string& token, bool counted) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  time_point deadline = now + limits_.pairingWait;
  {
    std::lock_guard counts(countsMutex_);
    auto [rate, added] =
        tokenRequests_.try_emplace(address, limits_.tokensPerMinute, std::chrono::minutes(1));
    if (!counted && !rate->second.allow(now)) return Open::rateLimited;
    auto g = waiting_.find(group);
    if (g != waiting_.end()) {
      // Sweeps may lag behind, so passed entries are dropped before counting: with a cap of 5 and
      // five entries, two of them passed, three count and the request goes through.
      dropPassed(g->second, now);
      if (g->second.size() >= limits_.waitingPerAddress) return Open::waitingCap;
    }
    // Test and increment happen under one hold of the lock, so two threads cannot both take the
    // last place.
    if (live_ >= maxSessions_) return Open::sessionCap;
    ++live_;
  }
  // Must come after the block above has released countsMutex_, for create may call expire, which
  // locks it again.
  Session& s = create(stripe, sid);
  s.deadline = deadline;
  s.expires = deadline;
  s.wkey = group;
  std::lock_guard counts(countsMutex_);
  // The same deadline as in the session, or stopWaiting would not find the entry.
  waiting_[group].emplace(deadline, sid);
  return Open::opened;
}

bool MemorySessions::live(const std::string& token) {
  std::string sid = sessionId(token);
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, clock_.now());
  return s && s->state != Session::State::ended;
}

MemorySessions::Join MemorySessions::joinPresenter(const std::string& instance,
                                                   const std::string& token) {
  std::string sid = sessionId(token);
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, clock_.now());
  if (!s || s->state == Session::State::ended) return Join::badToken;
  // This instance's own earlier join, whose answer was lost: nobody has opened it.
  if (s->presenter == instance && !s->popen) {
    s->expires.reset();
    return Join::joined;
  }
  // The instance holding it is alive: every instance is while the process runs.
  if (!s->presenter.empty()) return Join::taken;
  s->presenter = instance;
  s->popen = false;
  // Holding the session stops its clock. `deadline` keeps the end of the pairing wait, which
  // presenterLeft puts back if the presenter goes before it opened.
  s->expires.reset();
  return Join::joined;
}

// Only here does a joined session become paired. It leaves its group's waiting cap but stays in
// live_. The state needs no test, as an ended session has no presenter to match.
bool MemorySessions::presenterOpened(const std::string& instance, const std::string& token) {
  std::string sid = sessionId(token);
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, clock_.now());
  if (!s || s->presenter != instance) return false;
  s->popen = true;
  s->silent = false;
  s->state = Session::State::paired;
  stopWaiting(sid, *s);
  tell(s->phone, json{{"t", "presenter"}, {"s", sid}, {"e", s->epoch}}.dump());
  return true;
}

bool MemorySessions::presenterAnswering(const std::string& instance, const std::string& token,
                                        bool answering) {
  std::string sid = sessionId(token);
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, clock_.now());
  if (!s || s->presenter != instance) return false;
  s->silent = !answering;  // for the welcome of a phone that comes meanwhile
  tell(s->phone, json{{"t", "answering"}, {"s", sid}, {"e", s->epoch}, {"a", answering}}.dump());
  return true;
}

// A presenter that had opened ends the session by leaving. One that only joined gives its place
// back, and the pairing wait goes on as if it had never come: with a wait until second 60, leaving
// at 30 allows another join until 60, while leaving at 70 ends the session as expired.
bool MemorySessions::presenterLeft(const std::string& instance, const std::string& token) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  if (!s || s->presenter != instance) return false;
  if (s->popen) {
    endSession(sid, *s, "presenter-gone", now);
    return true;
  }
  s->presenter.clear();
  if (s->deadline <= now) {
    endSession(sid, *s, "expired", now);
  } else {
    s->expires = s->deadline;
  }
  return true;
}

// Answered as the script does; in memory nothing is ever lost, so this is
// called for a session that ran out at most, which is made again as Redis
// makes again one that it forgot.
bool MemorySessions::restorePresenter(const std::string& instance, const std::string& token,
                                      bool open) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  if (s && s->state == Session::State::ended) return false;
  if (!s) {
    s = &create(stripe, sid);
    countLive();
    // The session made again has no wkey, so even as waiting it does not count towards a group's
    // cap.
    s->state = open ? Session::State::paired : Session::State::waiting;
    s->deadline = now + limits_.pairingWait;
    s->presenter = instance;
    s->popen = open;
  } else {
    if (!s->presenter.empty() && s->presenter != instance) return false;
    s->presenter = instance;
    // A restore with `open` false leaves an already open presenter as it is; it never takes popen
    // back.
    if (open) {
      s->popen = true;
      s->state = Session::State::paired;
      stopWaiting(sid, *s);
    }
  }
  s->expires.reset();
  return true;
}

// Decides in this order: nobody has claimed the session, the claim was made with this very fresh
// secret, the presented claim matches, and last a refusal or a takeover request. Apart from the
// takeover, each success goes through `claimed`.
MemorySessions::Hello MemorySessions::hello(const std::string& instance, const std::string& token,
                                            const std::string& claim, const std::string& fresh,
                                            bool takeover) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Hello h{Hello::Outcome::refused, "", 0, false};
  Session* s = find(stripe, sid, now);
  if (!s || s->state == Session::State::ended) {
    h.outcome = Hello::Outcome::ended;
    h.reason = s ? s->reason : "expired";
    return h;
  }
  // No claim presented stays empty instead of being digested, so that it counts as none and goes
  // the way of a wrong one.
  std::string presented = claim.empty() ? "" : digest(claim);
  std::string freshDigest = digest(fresh);
  bool pending = !s->cand.empty();
  // Each success raises the epoch, even for the same phone coming back, so commands still under
  // way from its earlier connection are answered as replaced.
  auto claimed = [&](Hello::Outcome outcome) {
    s->phone = instance;
    s->seen = now;
    h.outcome = outcome;
    h.epoch = ++s->epoch;
    h.presenter = s->popen;
    h.candidate = pending;
    // False only while an open presenter is silent; with no presenter open it stays true.
    h.answering = !(s->popen && s->silent);
    return h;
  };
  if (s->claim.empty()) {
    s->claim = freshDigest;
    return claimed(Hello::Outcome::claimed);
  }
  // The same hello again, its first answer lost: the fresh secret is this
  // connection's own, so the claim made with it is this phone's.
  if (s->claim == freshDigest) return claimed(Hello::Outcome::claimed);
  if (presented.empty() || presented != s->claim) {
    if (!takeover) return h;
    // A takeover asked; the same request again (its answer lost) stands as it is.
    if (s->cand != instance || s->cfresh != freshDigest) {
      // One request at a time: the newer one stands.
      if (pending) tell(s->cand, json{{"t", "outbid"}, {"s", sid}, {"c", s->cno}}.dump());
      // Raised after the outbid event, which must carry the old number. With request 2 outbid, the
      // new one is 3, and a late check or withdrawal of 2 no longer matches.
      ++s->cno;
      s->cand = instance;
      s->cfresh = freshDigest;
      if (!s->phone.empty()) {
        // Heard of now; its instance says how long it has really been away.
        s->seen = now;
        tell(s->phone, json{{"t", "takeover-request"}, {"s", sid}, {"e", s->epoch}}.dump());
      }
    }
    h.outcome = Hello::Outcome::takeover;
    // May grant at once when the claiming phone has been away long enough. The number, copied to
    // h.epoch below, is then the new epoch; while waiting it is the number of the request.
    h.takeover = takeoverState(sid, *s, now);
    h.epoch = h.takeover.number;
    h.presenter = h.takeover.presenter;
    return h;
  }
  std::string before = s->phone;
  long long beforeEpoch = s->epoch;
  claimed(Hello::Outcome::returned);
  // On the same instance no event is sent, as the answer to this hello goes there anyway.
  if (before != instance) {
    tell(before, json{{"t", "replaced"}, {"s", sid}, {"e", beforeEpoch}}.dump());
  }
  return h;
}

// The claiming phone's instance reports how long it has been away. Answers 0 when the report no
// longer fits the phone, its epoch or a pending request, 1 when the request goes on waiting, 2
// when it was granted. With a grace of 30 s and 12 s away, `seen` moves 12 s back and 18 s remain.
long long MemorySessions::takeoverSeen(const std::string& instance, const std::string& token,
                                       long long epoch, std::chrono::milliseconds away) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  if (!s || s->phone != instance || s->epoch != epoch || s->cand.empty()) return 0;
  s->seen = now - away;
  if (away >= limits_.takeoverGrace) {
    grant(sid, *s, now);
    return 2;
  }
  return 1;
}

// Asked again by the waiting side, this grants the takeover itself once the grace has passed. A
// request already granted, denied or outbid no longer matches and reads as gone; its outcome went
// out as a bus event.
MemorySessions::Takeover MemorySessions::takeoverCheck(const std::string& instance,
                                                       const std::string& token, long long number) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  Takeover t;
  if (!s || s->state == Session::State::ended) {
    t.state = Takeover::State::ended;
    t.reason = s ? s->reason : "expired";
    return t;
  }
  if (s->cand != instance || s->cno != number) return t;  // gone
  return takeoverState(sid, *s, now);
}

// The claiming phone's own word on the request: 0 when there is none or the epoch is stale, 1 when
// denied, 2 when granted without waiting for the grace.
long long MemorySessions::answerTakeover(const std::string& instance, const std::string& token,
                                         long long epoch, bool allow) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  if (!s || s->phone != instance || s->epoch != epoch || s->cand.empty()) return 0;
  if (allow) {
    grant(sid, *s, now);
    return 2;
  }
  tell(s->cand, json{{"t", "denied"}, {"s", sid}, {"c", s->cno}}.dump());
  // Cleared after the event, which is addressed to it. cno keeps its value, so the next request
  // gets a new number.
  s->cand.clear();
  s->cfresh.clear();
  return 1;
}

// The number keeps a late withdrawal from removing a newer request made by the same instance.
bool MemorySessions::withdrawTakeover(const std::string& instance, const std::string& token,
                                      long long number) {
  std::string sid = sessionId(token);
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, clock_.now());
  if (!s || s->cand != instance || s->cno != number) return false;
  s->cand.clear();
  s->cfresh.clear();
  tell(s->phone, json{{"t", "takeover-withdrawn"}, {"s", sid}, {"e", s->epoch}}.dump());
  return true;
}

// Undoes what a hello with this fresh secret left behind, be it a request or a claim. True only
// when a claim was freed; dropping just a request answers false.
bool MemorySessions::forgetClaim(const std::string& token, const std::string& fresh) {
  std::string sid = sessionId(token);
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, clock_.now());
  if (!s) return false;
  std::string freshDigest = digest(fresh);
  if (s->cfresh == freshDigest) {
    s->cand.clear();
    s->cfresh.clear();
  }
  if (s->claim != freshDigest) return false;
  // Without a claim the next hello takes the session with no takeover. The epoch is kept and goes
  // on rising from there.
  s->claim.clear();
  s->phone.clear();
  return true;
}

// The epoch keeps the late end of an old connection from clearing a newer one on the same
// instance. The claim stays, so the phone can return with its secret.
bool MemorySessions::phoneLeft(const std::string& instance, const std::string& token,
                               long long epoch) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  if (!s || s->phone != instance || s->epoch != epoch) return false;
  // Away from now on, for a takeover.
  s->phone.clear();
  s->seen = now;
  return true;
}

MemorySessions::Relay MemorySessions::relay(const std::string& token, long long epoch,
                                            const std::string& message) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  if (!s || s->state == Session::State::ended) return Relay::ended;
  // Tested before the rate, so a replaced phone cannot use up the allowance of the one that took
  // its place.
  if (s->epoch != epoch) return Relay::replaced;
  if (!s->commands.allow(now)) return Relay::rateLimited;
  // An empty message only tests the session, the epoch and the rate, of which it uses a share like
  // any command.
  if (message.empty()) return Relay::sent;
  if (!s->popen) return Relay::noPresenter;
  // Sent under the stripe's lock, so the commands of one session are posted in the order in which
  // their relays got it.
  if (bus_.send(s->presenter, message) == 0) return Relay::undelivered;
  return Relay::sent;
}

MemorySessions::Check MemorySessions::check(const std::string& instance, const std::string& token,
                                            long long epoch) {
  std::string sid = sessionId(token);
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, clock_.now());
  if (!s) return {Check::State::ended, "expired"};
  if (s->state == Session::State::ended) return {Check::State::ended, s->reason};
  // The presenter's instance is alive: every instance is while the process runs.
  if (s->phone != instance || s->epoch != epoch) return {Check::State::replaced, ""};
  return {Check::State::live, "", s->popen};
}

// As restorePresenter: made again when it ran out, as Redis makes again a
// session that it forgot.
MemorySessions::Check MemorySessions::restorePhone(const std::string& instance,
                                                   const std::string& token, long long epoch,
                                                   const std::string& secret) {
  std::string sid = sessionId(token);
  auto now = clock_.now();
  Stripe& stripe = stripeOf(sid);
  std::lock_guard lock(stripe.mutex);
  Session* s = find(stripe, sid, now);
  if (s && s->state == Session::State::ended) return {Check::State::ended, s->reason};
  std::string claim = digest(secret);
  if (!s) {
    s = &create(stripe, sid);
    countLive();
    s->deadline = now + limits_.pairingWait;
    s->expires = s->deadline;
    s->claim = claim;
    s->phone = instance;
    // The phone's own epoch is taken over, so that the number it already holds stays good for
    // relay and check.
    s->epoch = epoch;
    return {Check::State::live, "", false};
  }
  if (s->claim.empty()) {
    s->claim = claim;
    s->phone = instance;
    s->epoch = epoch;
    return {Check::State::live, "", s->popen};
  }
  if (s->claim != claim) return {Check::State::replaced, ""};
  // The right secret and nobody connected: the phone gets its place back under the epoch it
  // brings. With a phone connected, only that same instance and epoch pass below.
  if (s->phone.empty()) {
    s->phone = instance;
    s->epoch = epoch;
    return {Check::State::live, "", s->popen};
  }
  if (s->phone != instance || s->epoch != epoch) return {Check::State::replaced, ""};
  return {Check::State::live, "", s->popen};
}

// Must be called with no lock held. Stripes are locked one at a time, so calls on the others go on
// meanwhile.
void MemorySessions::sweep(time_point now) {
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.mutex);
    for (auto it = stripe.sessions.begin(); it != stripe.sessions.end();) {
      Session& s = it->second;
      if (s.expires && now >= *s.expires) {
        expire(it->first, s);
        it = stripe.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard counts(countsMutex_);
  // Addresses and groups with nothing left to remember are dropped, or the two maps would grow
  // with each address ever seen.
  std::erase_if(tokenRequests_, [now](const auto& entry) { return entry.second.idle(now); });
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    dropPassed(it->second, now);
    it = it->second.empty() ? waiting_.erase(it) : std::next(it);
  }
}

// Adds up stripe by stripe, so with other threads at work the sum need not match any single
// moment. Ended records are included, unlike in live_.
MemorySessions::Held MemorySessions::held() {
  Held h;
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.mutex);
    h.sessions += stripe.sessions.size();
  }
  std::lock_guard counts(countsMutex_);
  h.addresses = tokenRequests_.size();
  h.groups = waiting_.size();
  return h;
}

std::size_t MemorySessions::live() {
  std::lock_guard counts(countsMutex_);
  return live_;
}
