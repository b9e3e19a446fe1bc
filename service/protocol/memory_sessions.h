// The sessions of one process kept in its memory, shared by its instances
// (its I/O threads, each a SessionStore of its own: memory_session_store.h),
// with the same answers and the same events as the Redis scripts
// (redis/redis_session_store.h): a process's instances are the instances
// sharing one Redis, except that none of them dies while the process runs.
// The events go through the process's bus (memory_bus.h).
//
// Thread-safe: the sessions are split by id into stripes, each under a lock
// of its own, so that instances working on different sessions do not wait
// for each other; what counts across sessions (token requests per address,
// waiting sessions per group, the sessions in all) is under one more lock,
// taken after a stripe's. Nothing is called out while a lock is held but
// the bus's posting.
//
// Time is the injected clock's: a waiting session is gone once its pairing
// wait ran out, an ended one is remembered for `endedKept`, and the rates
// are sliding windows. Memory stays bounded: what has run out is dropped
// when next touched, and by sweep, which the server calls periodically.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "memory_bus.h"
#include "rate_limit.h"
#include "session_store.h"

class MemorySessions {
 public:
  // At most `maxSessions` sessions waiting or paired at once (beyond it,
  // open answers sessionCap).
  MemorySessions(const Clock& clock, MemoryBus& bus, StoreLimits limits,
                 std::size_t maxSessions = std::numeric_limits<std::size_t>::max());
  MemorySessions(const MemorySessions&) = delete;
  MemorySessions& operator=(const MemorySessions&) = delete;

  const StoreLimits& limits() const { return limits_; }

  // Drops what has run out by `now`: sessions whose pairing wait ended
  // (the phone's instance, and the one of a phone asking to take over, are
  // told "ended", "expired", as when Redis ends a session), ended sessions
  // kept long enough, the rates of idle addresses and the waiting counts
  // that passed.
  void sweep(Clock::time_point now);

  // What is held, for the tests of the bounds: session records (ended ones
  // included), addresses with a token rate, groups with waiting sessions.
  struct Held {
    std::size_t sessions = 0;
    std::size_t addresses = 0;
    std::size_t groups = 0;
  };
  Held held();
  // The sessions waiting or paired, as the cap counts them.
  std::size_t live();

 private:
  friend class MemorySessionStore;
  using Open = SessionStore::Open;
  using Join = SessionStore::Join;
  using Hello = SessionStore::Hello;
  using Takeover = SessionStore::Takeover;
  using Relay = SessionStore::Relay;
  using Check = SessionStore::Check;
  using time_point = Clock::time_point;

  // A session as the Redis hash holds it (same field names).
  struct Session {
    explicit Session(const StoreLimits& limits)
        : commands(limits.commandsPerSecond, std::chrono::seconds(1)) {}
    enum class State { waiting, paired, ended } state = State::waiting;
    std::string reason;
    time_point deadline{};
    std::optional<time_point> expires;  // none while an instance holds its presenter
    std::string presenter;
    bool popen = false;
    bool silent = false;  // its PC does not answer
    std::string claim;  // digest of the claim secret, empty for none
    std::string phone;
    long long epoch = 0;
    std::optional<time_point> seen;
    std::string cand;
    long long cno = 0;
    std::string cfresh;
    std::string wkey;  // the group it counts as waiting in, until it stops waiting
    SlidingWindow commands;
  };
  struct Stripe {
    std::mutex mutex;
    std::unordered_map<std::string, Session> sessions;  // by session id
  };
  static constexpr std::size_t kStripes = 64;

  // The operations of session_store.h for `instance`, run at once.
  Open open(const std::string& address, const std::string& group, const std::string& token);
  // `counted`: the request was counted against its address's rate already.
  Open open(const std::string& address, const std::string& group, const std::string& token,
            bool counted);
  bool live(const std::string& token);
  Join joinPresenter(const std::string& instance, const std::string& token);
  bool presenterOpened(const std::string& instance, const std::string& token);
  bool presenterAnswering(const std::string& instance, const std::string& token, bool answering);
  bool presenterLeft(const std::string& instance, const std::string& token);
  bool restorePresenter(const std::string& instance, const std::string& token, bool open);
  Hello hello(const std::string& instance, const std::string& token, const std::string& claim,
              const std::string& fresh, bool takeover);
  long long takeoverSeen(const std::string& instance, const std::string& token, long long epoch,
                         std::chrono::milliseconds away);
  Takeover takeoverCheck(const std::string& instance, const std::string& token, long long number);
  long long answerTakeover(const std::string& instance, const std::string& token, long long epoch,
                           bool allow);
  bool withdrawTakeover(const std::string& instance, const std::string& token, long long number);
  bool forgetClaim(const std::string& token, const std::string& fresh);
  bool phoneLeft(const std::string& instance, const std::string& token, long long epoch);
  Relay relay(const std::string& token, long long epoch, const std::string& message);
  Check check(const std::string& instance, const std::string& token, long long epoch);
  Check restorePhone(const std::string& instance, const std::string& token, long long epoch,
                     const std::string& secret);

  Stripe& stripeOf(const std::string& sid);
  // The session `sid` of `stripe` (under its lock) unless it is gone or
  // has run out by `now` (then dropped).
  Session* find(Stripe& stripe, const std::string& sid, time_point now);
  // A new record for `sid` (under the stripe's lock), not yet counted live.
  Session& create(Stripe& stripe, const std::string& sid);
  void countLive();
  // Drops a session that ran out: its phones are told if it had not ended.
  void expire(const std::string& sid, Session& s);
  void endSession(const std::string& sid, Session& s, const std::string& reason, time_point now);
  void stopWaiting(const std::string& sid, Session& s);
  Takeover grant(const std::string& sid, Session& s, time_point now);
  Takeover takeoverState(const std::string& sid, Session& s, time_point now);
  void tell(const std::string& instance, const std::string& event);

  const Clock& clock_;
  MemoryBus& bus_;
  const StoreLimits limits_;
  const std::size_t maxSessions_;
  std::array<Stripe, kStripes> stripes_;

  // Across sessions, under countsMutex_ (taken after a stripe's).
  std::mutex countsMutex_;
  std::unordered_map<std::string, SlidingWindow> tokenRequests_;  // by client address
  // By address group: its waiting sessions by the end of their pairing wait.
  std::unordered_map<std::string, std::set<std::pair<time_point, std::string>>> waiting_;
  std::size_t live_ = 0;  // sessions waiting or paired
};
