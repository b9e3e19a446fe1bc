// The contract of session_store.h, the same cases run against each store:
// in memory (memory_session_store.h) and in a real redis-server
// (redis/redis_session_store.h), the events checked as each one's bus
// brings them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store_worlds.h"
#include "test_redis_server.h"
#include "token.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

struct StoreKind {
  const char* name;
  std::unique_ptr<StoreWorld> (*make)(StoreLimits);
};
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

class SessionStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  using Open = SessionStore::Open;
  using Join = SessionStore::Join;
  using Hello = SessionStore::Hello;
  using Outcome = SessionStore::Hello::Outcome;
  using Relay = SessionStore::Relay;
  using Check = SessionStore::Check;
  using State = SessionStore::Check::State;
  using Takeover = SessionStore::Takeover;

  // Makes this test's store; false when it could not.
  bool start(StoreLimits limits = {}) {
    world_ = GetParam().make(limits);
    return world_ != nullptr;
  }

  std::unique_ptr<StoreInstance> instance(const std::string& id) {
    auto i = world_->instance(id);
    EXPECT_TRUE(i) << "instance " << id << " not ready";
    return i;
  }

  // Runs one store operation to its end.
  template <class T>
  T wait(const std::function<void(SessionStore::Done<T>)>& op) {
    std::optional<Result<T>> out;
    op([&out](Result<T> r) { out = std::move(r); });
    EXPECT_TRUE(runUntil(world_->ioc(), [&] { return out.has_value(); }));
    if (!out || !*out) {
      ADD_FAILURE() << (out ? out->error().message() : "no answer");
      return T{};
    }
    return **out;
  }

  // Serves the io_context until `i` has heard `n` messages.
  bool heard(StoreInstance& i, std::size_t n) {
    return runUntil(world_->ioc(), [&] { return i.heard.size() >= n; });
  }

  // A waiting session opened through `i`.
  std::string open(StoreInstance& i, const std::string& token) {
    EXPECT_EQ(wait<Open>([&](auto done) { i.store().open("192.0.2.1", "192.0.2.1", token, done); }),
              Open::opened);
    return token;
  }

  // A session whose presenter is connected through `p` and whose phone
  // claimed it through `phone` (with the claim secret "owner"): the hello's answer.
  Hello paired(StoreInstance& p, StoreInstance& phone, const std::string& token) {
    open(p, token);
    Hello h = wait<Hello>([&](auto d) { phone.store().hello(token, "", "owner", d); });
    EXPECT_EQ(wait<Join>([&](auto d) { p.store().joinPresenter(token, d); }), Join::joined);
    EXPECT_TRUE(wait<bool>([&](auto d) { p.store().presenterOpened(token, d); }));
    EXPECT_TRUE(heard(phone, 1));
    phone.heard.clear();
    return h;
  }

  std::unique_ptr<StoreWorld> world_;
};

TEST_P(SessionStoreContract, TokenLimitHoldsAcrossInstances) {
  StoreLimits limits;
  limits.tokensPerMinute = 3;
  ASSERT_TRUE(start(limits)) << "no redis-server (see the line above)";
  auto a = instance("A");
  auto b = instance("B");
  auto opened = [&](StoreInstance& i, const char* address, const char* token) {
    return wait<Open>([&](auto done) { i.store().open(address, address, token, done); }) ==
           Open::opened;
  };
  EXPECT_TRUE(opened(*a, "192.0.2.1", "t1"));
  EXPECT_TRUE(opened(*b, "192.0.2.1", "t2"));
  EXPECT_TRUE(opened(*a, "192.0.2.1", "t3"));
  EXPECT_FALSE(opened(*b, "192.0.2.1", "t4"));
  EXPECT_TRUE(opened(*b, "192.0.2.2", "t5"));
  EXPECT_TRUE(wait<bool>([&](auto done) { b->store().live("t3", done); }));
  EXPECT_FALSE(wait<bool>([&](auto done) { b->store().live("t4", done); }));
}

// A group holds so many waiting sessions at once, whichever address of it
// asks; a session stops counting once its presenter is there, or once its
// pairing wait ran out. A request refused for the cap still counts against
// its address's rate.
TEST_P(SessionStoreContract, WaitingCapPerGroup) {
  StoreLimits limits;
  limits.waitingPerAddress = 2;
  limits.tokensPerMinute = 5;
  limits.pairingWait = 1500ms;
  ASSERT_TRUE(start(limits)) << "no redis-server (see the line above)";
  auto a = instance("A");
  auto b = instance("B");
  auto open = [&](StoreInstance& i, const std::string& address, const std::string& token) {
    return wait<Open>([&](auto d) { i.store().open(address, "2001:db8::/64", token, d); });
  };
  EXPECT_EQ(open(*a, "2001:db8::1", "w1"), Open::opened);
  EXPECT_EQ(open(*b, "2001:db8::2", "w2"), Open::opened);
  EXPECT_EQ(open(*a, "2001:db8::3", "w3"), Open::waitingCap);
  EXPECT_FALSE(wait<bool>([&](auto d) { a->store().live("w3", d); }));
  // w1's presenter joins: it waits still, until its handshake is done.
  EXPECT_EQ(wait<Join>([&](auto d) { b->store().joinPresenter("w1", d); }), Join::joined);
  EXPECT_EQ(open(*a, "2001:db8::3", "w3"), Open::waitingCap);
  EXPECT_TRUE(wait<bool>([&](auto d) { b->store().presenterOpened("w1", d); }));
  EXPECT_EQ(open(*a, "2001:db8::3", "w3"), Open::opened);
  EXPECT_EQ(open(*a, "2001:db8::3", "w4"), Open::waitingCap);
  // The refusals counted against the rate: this is its fifth request, the next one is over it.
  EXPECT_EQ(open(*a, "2001:db8::3", "w4"), Open::waitingCap);
  EXPECT_EQ(open(*a, "2001:db8::3", "w4"), Open::rateLimited);
  world_->pass(2s);  // w2 and w3 ran out
  EXPECT_EQ(open(*a, "2001:db8::4", "w5"), Open::opened);
  EXPECT_EQ(open(*b, "2001:db8::5", "w6"), Open::opened);
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store().live("w1", d); }));
  EXPECT_FALSE(wait<bool>([&](auto d) { a->store().live("w2", d); }));
}

TEST_P(SessionStoreContract, OnePresenterPlaceAcrossInstances) {
  ASSERT_TRUE(start()) << "no redis-server (see the line above)";
  auto a = instance("A");
  auto b = instance("B");
  std::string t = open(*a, "tok");
  auto join = [&](StoreInstance& i) { return wait<Join>([&](auto d) { i.store().joinPresenter(t, d); }); };
  EXPECT_EQ(join(*b), Join::joined);
  // The same instance joining again (its first answer lost) gets the place.
  EXPECT_EQ(join(*b), Join::joined);
  EXPECT_EQ(join(*a), Join::taken);
  // A handshake that fails gives the place back.
  EXPECT_TRUE(wait<bool>([&](auto d) { b->store().presenterLeft(t, d); }));
  EXPECT_EQ(join(*a), Join::joined);
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store().presenterOpened(t, d); }));
  EXPECT_FALSE(wait<bool>([&](auto d) { b->store().presenterOpened(t, d); }));
  EXPECT_EQ(join(*b), Join::taken);
  // An open presenter that leaves ends the session for good.
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store().presenterLeft(t, d); }));
  EXPECT_FALSE(wait<bool>([&](auto d) { b->store().live(t, d); }));
  EXPECT_EQ(join(*b), Join::badToken);
  EXPECT_EQ(wait<Join>([&](auto d) { b->store().joinPresenter("never-issued", d); }), Join::badToken);
}

TEST_P(SessionStoreContract, ClaimHoldsAcrossInstances) {
  ASSERT_TRUE(start()) << "no redis-server (see the line above)";
  auto a = instance("A");
  auto b = instance("B");
  std::string t = open(*a, "tok");
  // Each hello comes with a fresh secret of its own, the claim if the
  // session has none yet.
  int hellos = 0;
  auto hello = [&](StoreInstance& i, std::string claim, std::string fresh = "") {
    if (fresh.empty()) fresh = "fresh-" + std::to_string(++hellos);
    return wait<Hello>([&](auto d) { i.store().hello(t, claim, fresh, d); });
  };
  auto lost = hello(*a, "", "secret-1");
  EXPECT_EQ(lost.outcome, Outcome::claimed);
  // The same hello again, as when its answer was lost: the claim is its own.
  auto first = hello(*a, "", "secret-1");
  EXPECT_EQ(first.outcome, Outcome::claimed);
  EXPECT_GT(first.epoch, lost.epoch);
  EXPECT_FALSE(first.presenter);
  EXPECT_EQ(hello(*b, "").outcome, Outcome::refused);
  EXPECT_EQ(hello(*b, "secret-2").outcome, Outcome::refused);
  auto back = hello(*b, "secret-1");
  EXPECT_EQ(back.outcome, Outcome::returned);
  EXPECT_GT(back.epoch, first.epoch);
  // A's phone is told that it was replaced.
  ASSERT_TRUE(heard(*a, 1));
  EXPECT_EQ(a->heard[0], (json{{"t", "replaced"}, {"s", sessionId(t)}, {"e", first.epoch}}));
  // The old connection's end changes nothing; the current one's frees the phone place.
  EXPECT_FALSE(wait<bool>([&](auto d) { a->store().phoneLeft(t, first.epoch, d); }));
  EXPECT_TRUE(wait<bool>([&](auto d) { b->store().phoneLeft(t, back.epoch, d); }));
  // A claim whose secret never reached its phone is undone, and only that one.
  EXPECT_FALSE(wait<bool>([&](auto d) { a->store().forgetClaim(t, "secret-2", d); }));
  EXPECT_EQ(hello(*b, "").outcome, Outcome::refused);
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store().forgetClaim(t, "secret-1", d); }));
  EXPECT_EQ(hello(*b, "").outcome, Outcome::claimed);
}

// A request to take over made again (its answer lost) stands as it was; a
// newer one replaces it; an answer for a request that is gone changes
// nothing; a grant moves the claim to the secret of the request's hello.
TEST_P(SessionStoreContract, TakeoverRequestsAcrossInstances) {
  ASSERT_TRUE(start()) << "no redis-server (see the line above)";
  auto a = instance("A");
  auto b = instance("B");
  std::string t = open(*a, "tok");
  using TState = Takeover::State;
  auto ask = [&](const std::string& fresh) {
    return wait<Hello>([&](auto d) { b->store().hello(t, "", fresh, true, d); });
  };
  auto owner = wait<Hello>([&](auto d) { a->store().hello(t, "", "owner", d); });
  ASSERT_EQ(owner.outcome, Outcome::claimed);

  auto first = ask("asker-1");
  ASSERT_EQ(first.outcome, Outcome::takeover);
  EXPECT_EQ(first.takeover.state, TState::waiting);
  EXPECT_TRUE(first.takeover.asked);  // A's phone is connected, and is asked
  EXPECT_EQ(first.takeover.wait, std::chrono::minutes(1));
  EXPECT_EQ(ask("asker-1").takeover.number, first.takeover.number);
  auto newer = ask("asker-2");
  EXPECT_GT(newer.takeover.number, first.takeover.number);
  auto check = [&](long long number) {
    return wait<Takeover>([&](auto d) { b->store().takeoverCheck(t, number, d); });
  };
  EXPECT_EQ(check(first.takeover.number).state, TState::gone);
  EXPECT_EQ(check(newer.takeover.number).state, TState::waiting);
  ASSERT_TRUE(heard(*a, 2) && heard(*b, 1));
  EXPECT_EQ(a->heard[0], (json{{"t", "takeover-request"}, {"s", sessionId(t)}, {"e", owner.epoch}}));
  EXPECT_EQ(b->heard[0], (json{{"t", "outbid"}, {"s", sessionId(t)}, {"c", first.takeover.number}}));

  // A's phone, away for the whole grace, loses the claim to the newer request.
  EXPECT_EQ(wait<long long>([&](auto d) { a->store().takeoverSeen(t, owner.epoch + 1, 1h, d); }), 0);
  EXPECT_EQ(wait<long long>([&](auto d) { a->store().takeoverSeen(t, owner.epoch, 5s, d); }), 1);
  EXPECT_EQ(wait<long long>([&](auto d) { a->store().takeoverSeen(t, owner.epoch, 1min, d); }), 2);
  EXPECT_EQ(check(newer.takeover.number).state, TState::gone);
  EXPECT_EQ(wait<Hello>([&](auto d) { a->store().hello(t, "owner", "x", d); }).outcome,
            Outcome::refused);
  EXPECT_EQ(wait<Hello>([&](auto d) { b->store().hello(t, "asker-2", "y", d); }).outcome,
            Outcome::returned);
}

// The claiming phone's answer to a request, and the asking phone's going,
// each with what the other side's instance is told.
TEST_P(SessionStoreContract, TakeoverAnsweredOrWithdrawn) {
  ASSERT_TRUE(start()) << "no redis-server (see the line above)";
  auto p = instance("P");
  auto a = instance("A");
  auto b = instance("B");
  enum class Step { allow, deny, withdraw };
  for (Step step : {Step::allow, Step::deny, Step::withdraw}) {
    std::string t = "tok-" + std::to_string(static_cast<int>(step));
    SCOPED_TRACE(t);
    a->heard.clear();
    b->heard.clear();
    Hello owner = paired(*p, *a, t);
    Hello asked = wait<Hello>([&](auto d) { b->store().hello(t, "", "asker", true, d); });
    ASSERT_EQ(asked.takeover.state, Takeover::State::waiting);
    long long number = asked.takeover.number;
    ASSERT_TRUE(heard(*a, 1));
    a->heard.clear();
    std::string sid = sessionId(t);
    switch (step) {
      case Step::allow: {
        EXPECT_EQ(wait<long long>([&](auto d) { a->store().answerTakeover(t, owner.epoch, true, d); }), 2);
        ASSERT_TRUE(heard(*a, 1) && heard(*b, 1));
        EXPECT_EQ(a->heard[0], (json{{"t", "taken-over"}, {"s", sid}, {"e", owner.epoch}}));
        EXPECT_EQ(b->heard[0], (json{{"t", "granted"}, {"s", sid}, {"c", number}, {"e", owner.epoch + 1}, {"p", 1}}));
        // The asking phone now claims it with the secret of its hello.
        EXPECT_EQ(wait<Check>([&](auto d) { b->store().check(t, owner.epoch + 1, d); }).state, State::live);
        EXPECT_EQ(wait<Check>([&](auto d) { a->store().check(t, owner.epoch, d); }).state, State::replaced);
        EXPECT_EQ(wait<Hello>([&](auto d) { b->store().hello(t, "asker", "z", d); }).outcome, Outcome::returned);
        break;
      }
      case Step::deny: {
        EXPECT_EQ(wait<long long>([&](auto d) { a->store().answerTakeover(t, owner.epoch + 1, false, d); }), 0);
        EXPECT_EQ(wait<long long>([&](auto d) { a->store().answerTakeover(t, owner.epoch, false, d); }), 1);
        ASSERT_TRUE(heard(*b, 1));
        EXPECT_EQ(b->heard[0], (json{{"t", "denied"}, {"s", sid}, {"c", number}}));
        EXPECT_EQ(wait<Takeover>([&](auto d) { b->store().takeoverCheck(t, number, d); }).state,
                  Takeover::State::gone);
        // Answered already: a second answer finds nothing to answer.
        EXPECT_EQ(wait<long long>([&](auto d) { a->store().answerTakeover(t, owner.epoch, true, d); }), 0);
        break;
      }
      case Step::withdraw: {
        EXPECT_FALSE(wait<bool>([&](auto d) { b->store().withdrawTakeover(t, number + 1, d); }));
        EXPECT_FALSE(wait<bool>([&](auto d) { a->store().withdrawTakeover(t, number, d); }));
        EXPECT_TRUE(wait<bool>([&](auto d) { b->store().withdrawTakeover(t, number, d); }));
        ASSERT_TRUE(heard(*a, 1));
        EXPECT_EQ(a->heard[0], (json{{"t", "takeover-withdrawn"}, {"s", sid}, {"e", owner.epoch}}));
        EXPECT_EQ(wait<long long>([&](auto d) { a->store().answerTakeover(t, owner.epoch, true, d); }), 0);
        break;
      }
    }
  }
}

// The presenter's PC stopping and answering again, and the presenter's
// end, told to the phone's instance (and to the one of a phone asking to
// take over); every call after it hears that the session ended.
TEST_P(SessionStoreContract, PresenterEventsReachThePhone) {
  ASSERT_TRUE(start()) << "no redis-server (see the line above)";
  auto p = instance("P");
  auto a = instance("A");
  auto b = instance("B");
  std::string t = "tok";
  std::string sid = sessionId(t);
  Hello owner = paired(*p, *a, t);
  EXPECT_FALSE(wait<bool>([&](auto d) { a->store().presenterAnswering(t, false, d); }));
  EXPECT_TRUE(wait<bool>([&](auto d) { p->store().presenterAnswering(t, false, d); }));
  EXPECT_TRUE(wait<bool>([&](auto d) { p->store().presenterAnswering(t, true, d); }));
  ASSERT_TRUE(heard(*a, 2));
  EXPECT_EQ(a->heard[0], (json{{"t", "answering"}, {"s", sid}, {"e", owner.epoch}, {"a", false}}));
  EXPECT_EQ(a->heard[1], (json{{"t", "answering"}, {"s", sid}, {"e", owner.epoch}, {"a", true}}));
  // A phone that comes while the PC does not answer is told so in its welcome.
  EXPECT_TRUE(wait<Hello>([&](auto d) { a->store().hello(t, "owner", "again", d); }).answering);
  EXPECT_TRUE(wait<bool>([&](auto d) { p->store().presenterAnswering(t, false, d); }));
  owner = wait<Hello>([&](auto d) { a->store().hello(t, "owner", "again", d); });
  EXPECT_FALSE(owner.answering);
  ASSERT_TRUE(heard(*a, 3));
  a->heard.clear();
  Hello asked = wait<Hello>([&](auto d) { b->store().hello(t, "", "asker", true, d); });
  ASSERT_TRUE(heard(*a, 1));
  a->heard.clear();

  EXPECT_FALSE(wait<bool>([&](auto d) { a->store().presenterLeft(t, d); }));
  EXPECT_TRUE(wait<bool>([&](auto d) { p->store().presenterLeft(t, d); }));
  ASSERT_TRUE(heard(*a, 1) && heard(*b, 1));
  EXPECT_EQ(a->heard[0], (json{{"t", "ended"}, {"s", sid}, {"e", owner.epoch}, {"reason", "presenter-gone"}}));
  EXPECT_EQ(b->heard[0], (json{{"t", "ended"}, {"s", sid}, {"e", 0}, {"reason", "presenter-gone"}}));
  auto c = wait<Check>([&](auto d) { a->store().check(t, owner.epoch, d); });
  EXPECT_EQ(c.state, State::ended);
  EXPECT_EQ(c.reason, "presenter-gone");
  auto h = wait<Hello>([&](auto d) { a->store().hello(t, "owner", "x", d); });
  EXPECT_EQ(h.outcome, Outcome::ended);
  EXPECT_EQ(h.reason, "presenter-gone");
  auto tk = wait<Takeover>([&](auto d) { b->store().takeoverCheck(t, asked.takeover.number, d); });
  EXPECT_EQ(tk.state, Takeover::State::ended);
  EXPECT_EQ(tk.reason, "presenter-gone");
  EXPECT_EQ(wait<Relay>([&](auto d) { a->store().relay(t, owner.epoch, "{}", d); }), Relay::ended);
  EXPECT_FALSE(wait<bool>([&](auto d) { p->store().restorePresenter(t, true, d); }));
  EXPECT_EQ(wait<Check>([&](auto d) { a->store().restorePhone(t, owner.epoch, "owner", d); }).reason,
            "presenter-gone");
}

TEST_P(SessionStoreContract, CommandsReachThePresentersInstanceInOrder) {
  StoreLimits limits;
  limits.commandsPerSecond = 6;
  ASSERT_TRUE(start(limits)) << "no redis-server (see the line above)";
  auto a = instance("A");
  auto b = instance("B");
  std::string t = open(*a, "tok");
  auto phone = wait<Hello>([&](auto d) { b->store().hello(t, "", "s", d); });
  auto relay = [&](StoreInstance& i, long long epoch, int n) {
    return wait<Relay>([&](auto d) { i.store().relay(t, epoch, json{{"n", n}}.dump(), d); });
  };
  EXPECT_EQ(relay(*b, phone.epoch, 0), Relay::noPresenter);
  EXPECT_EQ(wait<Join>([&](auto d) { a->store().joinPresenter(t, d); }), Join::joined);
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store().presenterOpened(t, d); }));
  // The phone's instance hears that the presenter is there.
  ASSERT_TRUE(heard(*b, 1));
  EXPECT_EQ(b->heard[0], (json{{"t", "presenter"}, {"s", sessionId(t)}, {"e", phone.epoch}}));

  EXPECT_EQ(relay(*b, phone.epoch + 1, 1), Relay::replaced);
  std::vector<std::optional<Result<Relay>>> results(5);
  for (int n = 1; n <= 5; ++n) {
    b->store().relay(t, phone.epoch, json{{"n", n}}.dump(),
                     [&results, n](Result<Relay> r) { results[n - 1] = std::move(r); });
  }
  ASSERT_TRUE(runUntil(world_->ioc(), [&] { return a->heard.size() == 5 && results[4].has_value(); }));
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(a->heard[n - 1]["n"], n);
    EXPECT_EQ(*results[n - 1].value(), Relay::sent);
  }
  // Over the limit within one window, however slow the steps above were: a
  // burst of one more than the limit ends refused.
  std::vector<std::optional<Result<Relay>>> burst(limits.commandsPerSecond + 1);
  for (std::size_t n = 0; n < burst.size(); ++n) {
    b->store().relay(t, phone.epoch, json{{"n", 10 + n}}.dump(),
                     [&burst, n](Result<Relay> r) { burst[n] = std::move(r); });
  }
  ASSERT_TRUE(runUntil(world_->ioc(), [&] { return burst.back().has_value(); }));
  EXPECT_EQ(*burst.back().value(), Relay::rateLimited);

  // With nobody on A's address the command is undelivered at once.
  a.reset();
  world_->pass(1s);  // the rate window passes
  EXPECT_EQ(relay(*b, phone.epoch, 7), Relay::undelivered);
}

// A session waiting past its pairing wait is gone; one whose presenter
// joined lives on, and ends ("expired") if that presenter leaves before its
// handshake once the wait is over. Every instance lives while it beats.
TEST_P(SessionStoreContract, PairingWaitRunsOut) {
  StoreLimits limits;
  limits.pairingWait = 1500ms;
  ASSERT_TRUE(start(limits)) << "no redis-server (see the line above)";
  auto a = instance("A");
  auto b = instance("B");
  std::string t = open(*a, "tok");
  std::string joined = open(*a, "joined");
  auto phone = wait<Hello>([&](auto d) { a->store().hello(t, "", "s", d); });
  auto other = wait<Hello>([&](auto d) { a->store().hello(joined, "", "s", d); });
  EXPECT_EQ(wait<Check>([&](auto d) { a->store().check(t, phone.epoch, d); }).state, State::live);
  EXPECT_EQ(wait<Join>([&](auto d) { b->store().joinPresenter(joined, d); }), Join::joined);
  world_->pass(2s);
  EXPECT_EQ(wait<long long>([&](auto d) { a->store().beat(d); }), 0);
  EXPECT_EQ(wait<long long>([&](auto d) { b->store().beat(d); }), 0);
  auto gone = wait<Check>([&](auto d) { a->store().check(t, phone.epoch, d); });
  EXPECT_EQ(gone.state, State::ended);
  EXPECT_EQ(gone.reason, "expired");
  EXPECT_EQ(wait<Join>([&](auto d) { a->store().joinPresenter(t, d); }), Join::badToken);
  EXPECT_EQ(wait<Hello>([&](auto d) { a->store().hello(t, "s", "x", d); }).reason, "expired");

  EXPECT_EQ(wait<Check>([&](auto d) { a->store().check(joined, other.epoch, d); }).state, State::live);
  a->heard.clear();
  EXPECT_TRUE(wait<bool>([&](auto d) { b->store().presenterLeft(joined, d); }));
  auto ended = wait<Check>([&](auto d) { a->store().check(joined, other.epoch, d); });
  EXPECT_EQ(ended.state, State::ended);
  EXPECT_EQ(ended.reason, "expired");
  ASSERT_TRUE(heard(*a, 1));
  EXPECT_EQ(a->heard.back(), (json{{"t", "ended"}, {"s", sessionId(joined)}, {"e", other.epoch}, {"reason", "expired"}}));
}

// After the store came back, what its instances write back when nothing was
// lost: the same places, answered as check is.
TEST_P(SessionStoreContract, RestoringWhatWasNotLost) {
  ASSERT_TRUE(start()) << "no redis-server (see the line above)";
  auto p = instance("P");
  auto a = instance("A");
  std::string t = "tok";
  Hello owner = paired(*p, *a, t);
  EXPECT_TRUE(wait<bool>([&](auto d) { p->store().restorePresenter(t, true, d); }));
  EXPECT_FALSE(wait<bool>([&](auto d) { a->store().restorePresenter(t, true, d); }));
  struct Case {
    const char* who;
    long long epoch;
    const char* secret;
    State state;
  } cases[] = {
      {"A", owner.epoch, "owner", State::live},
      {"A", owner.epoch + 1, "owner", State::replaced},
      {"A", owner.epoch, "another", State::replaced},
      {"P", owner.epoch, "owner", State::replaced},
  };
  for (const auto& c : cases) {
    StoreInstance& i = std::string(c.who) == "A" ? *a : *p;
    auto r = wait<Check>([&](auto d) { i.store().restorePhone(t, c.epoch, c.secret, d); });
    EXPECT_EQ(r.state, c.state) << c.who << " " << c.epoch << " " << c.secret;
    if (c.state == State::live) {
      EXPECT_TRUE(r.presenter);
    }
  }
  // A phone that left is written back in its place.
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store().phoneLeft(t, owner.epoch, d); }));
  EXPECT_EQ(wait<Check>([&](auto d) { p->store().restorePhone(t, 42, "owner", d); }).state, State::live);
  EXPECT_EQ(wait<Check>([&](auto d) { p->store().check(t, 42, d); }).state, State::live);
  EXPECT_EQ(wait<Relay>([&](auto d) { p->store().relay(t, 42, "", d); }), Relay::sent);
}

const StoreKind kStores[] = {
    {"Memory", [](StoreLimits l) { return memoryWorld(l); }},
    {"Redis", redisWorld},
};

INSTANTIATE_TEST_SUITE_P(Stores, SessionStoreContract, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
