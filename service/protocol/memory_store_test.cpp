// What the sessions in memory do beyond the contract that they share with
// Redis (session_store_test.cpp): the cap on the sessions in all, the
// bounds on what they hold, and the bus and the store used from several
// threads at once.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "memory_bus.h"
#include "memory_session_store.h"
#include "memory_sessions.h"
#include "test_redis_server.h"
#include "token.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using Open = SessionStore::Open;
using Join = SessionStore::Join;
using Hello = SessionStore::Hello;
using Relay = SessionStore::Relay;
using Check = SessionStore::Check;

// One process's sessions on a clock of the test's, with instances on one
// io_context, each recording what its bus brings.
class MemorySessionsTest : public ::testing::Test {
 protected:
  struct Instance {
    Instance(MemoryBus& bus, MemorySessions& sessions, boost::asio::io_context& ioc,
             const std::string& id)
        : broker(bus, ioc, id, [this](std::string_view m) { heard.push_back(json::parse(m)); }),
          store(sessions, ioc, id) {}
    MemoryBroker broker;
    MemorySessionStore store;
    std::vector<json> heard;
  };

  void make(StoreLimits limits, std::size_t maxSessions = 1000) {
    sessions_ = std::make_unique<MemorySessions>(clock_, bus_, limits, maxSessions);
  }
  std::unique_ptr<Instance> instance(const std::string& id) {
    return std::make_unique<Instance>(bus_, *sessions_, ioc_, id);
  }

  template <class T>
  T wait(const std::function<void(SessionStore::Done<T>)>& op) {
    std::optional<Result<T>> out;
    op([&out](Result<T> r) { out = std::move(r); });
    EXPECT_FALSE(out.has_value()) << "answered before the call returned";
    EXPECT_TRUE(runUntil(ioc_, [&] { return out.has_value(); }));
    return out && *out ? **out : T{};
  }
  Open open(Instance& i, const std::string& address, const std::string& token) {
    return wait<Open>([&](auto d) { i.store.open(address, address, token, d); });
  }
  void settle() {
    ioc_.restart();
    ioc_.poll();
  }

  ManualClock clock_;
  MemoryBus bus_;
  boost::asio::io_context ioc_;
  std::unique_ptr<MemorySessions> sessions_;
};

// The cap counts the sessions waiting or paired: an ended one, or one
// whose pairing wait ran out, gives its place back.
TEST_F(MemorySessionsTest, SessionCapCountsWaitingAndPairedSessions) {
  StoreLimits limits;
  limits.pairingWait = 10s;
  make(limits, 2);
  auto a = instance("A");
  EXPECT_EQ(open(*a, "192.0.2.1", "s1"), Open::opened);
  EXPECT_EQ(open(*a, "192.0.2.2", "s2"), Open::opened);
  EXPECT_EQ(open(*a, "192.0.2.3", "s3"), Open::sessionCap);
  EXPECT_FALSE(wait<bool>([&](auto d) { a->store.live("s3", d); }));
  // s1 paired still counts; once its presenter left, it no longer does.
  EXPECT_EQ(wait<Join>([&](auto d) { a->store.joinPresenter("s1", d); }), Join::joined);
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store.presenterOpened("s1", d); }));
  EXPECT_EQ(open(*a, "192.0.2.3", "s3"), Open::sessionCap);
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store.presenterLeft("s1", d); }));
  EXPECT_EQ(sessions_->live(), 1u);
  EXPECT_EQ(open(*a, "192.0.2.3", "s3"), Open::opened);
  // s2 and s3 run out; the sweep gives their places back without a look at them.
  clock_.advance(11s);
  sessions_->sweep(clock_.now());
  EXPECT_EQ(sessions_->live(), 0u);
  EXPECT_EQ(open(*a, "192.0.2.4", "s4"), Open::opened);
  EXPECT_EQ(open(*a, "192.0.2.4", "s5"), Open::opened);
  EXPECT_EQ(open(*a, "192.0.2.4", "s6"), Open::sessionCap);
}

// Whatever ran out goes: sessions past their pairing wait (their phones,
// and a phone asking to take over, are told), ended ones once kept long
// enough, idle rates and passed waiting counts. Looked at, an expired
// session goes at once, and its phone is told too.
TEST_F(MemorySessionsTest, SweepFreesWhatRanOutAndTellsThePhones) {
  StoreLimits limits;
  limits.pairingWait = 10s;
  limits.endedKept = 30s;
  make(limits);
  auto p = instance("P");
  auto a = instance("A");
  auto b = instance("B");
  std::vector<Hello> phones;
  for (int i = 0; i < 20; ++i) {
    std::string t = "tok-" + std::to_string(i);
    EXPECT_EQ(open(*p, "192.0.2." + std::to_string(i), t), Open::opened);
    phones.push_back(wait<Hello>([&](auto d) { a->store.hello(t, "", "s", d); }));
  }
  auto asked = wait<Hello>([&](auto d) { b->store.hello("tok-0", "", "b", true, d); });
  ASSERT_EQ(asked.outcome, Hello::Outcome::takeover);
  // tok-19 ends now, its presenter gone: kept as ended for endedKept.
  EXPECT_EQ(wait<Join>([&](auto d) { p->store.joinPresenter("tok-19", d); }), Join::joined);
  EXPECT_TRUE(wait<bool>([&](auto d) { p->store.presenterOpened("tok-19", d); }));
  EXPECT_TRUE(wait<bool>([&](auto d) { p->store.presenterLeft("tok-19", d); }));
  settle();
  a->heard.clear();
  EXPECT_EQ(sessions_->held().sessions, 20u);
  EXPECT_EQ(sessions_->held().groups, 19u);

  clock_.advance(10s);
  // Looked at first: gone, and told.
  auto c = wait<Check>([&](auto d) { a->store.check("tok-1", phones[1].epoch, d); });
  EXPECT_EQ(c.reason, "expired");
  sessions_->sweep(clock_.now());
  settle();
  ASSERT_EQ(a->heard.size(), 19u);
  std::set<std::string> told;
  for (const auto& m : a->heard) {
    EXPECT_EQ(m["t"], "ended");
    EXPECT_EQ(m["reason"], "expired");
    told.insert(m["s"].get<std::string>());
  }
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(told.contains(sessionId("tok-" + std::to_string(i)))) << i;
  ASSERT_EQ(b->heard.size(), 1u);
  EXPECT_EQ(b->heard[0], (json{{"t", "ended"}, {"s", sessionId("tok-0")}, {"e", 0}, {"reason", "expired"}}));
  auto held = sessions_->held();
  EXPECT_EQ(held.sessions, 1u);  // the ended one, still remembered
  EXPECT_EQ(held.groups, 0u);
  EXPECT_EQ(held.addresses, 20u);  // their minute is not over
  EXPECT_EQ(wait<Check>([&](auto d) { a->store.check("tok-19", phones[19].epoch, d); }).reason,
            "presenter-gone");

  clock_.advance(50s);
  sessions_->sweep(clock_.now());
  held = sessions_->held();
  EXPECT_EQ(held.sessions, 0u);
  EXPECT_EQ(held.addresses, 0u);
  EXPECT_EQ(sessions_->live(), 0u);
  EXPECT_EQ(wait<Check>([&](auto d) { a->store.check("tok-19", phones[19].epoch, d); }).reason,
            "expired");
  settle();
  EXPECT_EQ(a->heard.size(), 19u);  // an ended session's going says nothing more
}

// Messages between threads: each runs on its instance's own thread, in the
// order one sender sent them; an instance that is not there receives
// nothing (0), and one that went before a message ran never sees it.
TEST(MemoryBusTest, MessagesReachTheirInstancesThreadInOrder) {
  MemoryBus bus;
  boost::asio::io_context senderIoc, targetIoc;
  auto work = boost::asio::make_work_guard(targetIoc);
  std::vector<int> got;
  std::thread::id targetThread, ranOn;
  bool otherThread = false;
  auto target = std::make_unique<MemoryBroker>(bus, targetIoc, "T", [&](std::string_view m) {
    if (std::this_thread::get_id() != targetThread) otherThread = true;
    got.push_back(std::stoi(std::string(m)));
  });
  std::thread runner([&] {
    targetThread = std::this_thread::get_id();
    targetIoc.run();
  });
  MemoryBroker sender(bus, senderIoc, "S", [](std::string_view) {});
  constexpr int kCount = 2000;
  std::vector<long long> answers;
  for (int n = 0; n < kCount; ++n) {
    sender.publish("T", std::to_string(n), [&](Result<long long> r) { answers.push_back(*r); });
  }
  sender.publish("nobody", "x", [&](Result<long long> r) { answers.push_back(*r); });
  EXPECT_TRUE(answers.empty());  // never before the call returns
  senderIoc.run();
  ASSERT_EQ(answers.size(), kCount + 1u);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), kCount);
  EXPECT_EQ(answers.back(), 0);
  // The target goes on its own thread, then what is still posted runs.
  std::promise<void> gone;
  boost::asio::post(targetIoc, [&] {
    ranOn = std::this_thread::get_id();
    sender.publish("T", "-1", [](Result<long long>) {});
    target.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  work.reset();
  runner.join();
  EXPECT_EQ(ranOn, targetThread);
  EXPECT_FALSE(otherThread);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int n = 0; n < kCount; ++n) ASSERT_EQ(got[n], n);
  senderIoc.restart();
  senderIoc.run();
  long long after = -1;
  sender.publish("T", "x", [&](Result<long long> r) { after = *r; });
  senderIoc.restart();
  senderIoc.run();
  EXPECT_EQ(after, 0);
}

// Instances on threads of their own, each working on every session at
// once: one presenter place per session, and each command relayed reaches
// the presenter's instance exactly once. (Run under ThreadSanitizer too.)
TEST(MemorySessionsThreadsTest, InstancesOnThreadsShareTheSessions) {
  constexpr int kThreads = 4, kSessions = 1000;
  SteadyClock clock;
  MemoryBus bus;
  StoreLimits limits;
  limits.tokensPerMinute = kSessions;
  limits.waitingPerAddress = kSessions;
  MemorySessions sessions(clock, bus, limits);
  {
    boost::asio::io_context ioc;
    MemorySessionStore opener(sessions, ioc, "opener");
    for (int s = 0; s < kSessions; ++s) {
      opener.open("192.0.2.1", "192.0.2.1", "tok-" + std::to_string(s), [](Result<Open> r) {
        EXPECT_EQ(*r, Open::opened);
      });
    }
    ioc.run();
  }
  struct Tally {
    int joined = 0, sent = 0, received = 0;
  };
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context ioc;
      std::string id = "I" + std::to_string(t);
      Tally& tally = tallies[t];
      MemoryBroker broker(bus, ioc, id, [&](std::string_view m) {
        if (json::parse(m)["t"] == "cmd") ++tally.received;
      });
      MemorySessionStore store(sessions, ioc, id);
      // Each instance a presenter where it gets the place, and a phone
      // that returns with the one claim secret everywhere.
      for (int s = 0; s < kSessions; ++s) {
        std::string token = "tok-" + std::to_string((s + t * 37) % kSessions);
        store.joinPresenter(token, [&, token](Result<Join> j) {
          if (*j != Join::joined) return;
          ++tally.joined;
          store.presenterOpened(token, [](Result<bool>) {});
        });
        store.hello(token, "secret", "secret", [&, token](Result<Hello> h) {
          if (h->outcome != Hello::Outcome::claimed && h->outcome != Hello::Outcome::returned) return;
          store.relay(token, h->epoch, json{{"t", "cmd"}}.dump(), [&](Result<Relay> r) {
            if (*r == Relay::sent) ++tally.sent;
          });
        });
        sessions.sweep(clock.now());
        ioc.poll();
      }
      ioc.restart();
      ioc.run();
      ++done;
      // Stay listening until every thread has sent what it sends.
      while (done < kThreads) {
        ioc.restart();
        ioc.run_for(1ms);
      }
      ioc.restart();
      ioc.run_for(50ms);
    });
  }
  for (auto& th : threads) th.join();
  int joined = 0, sent = 0, received = 0;
  for (const auto& t : tallies) {
    joined += t.joined;
    sent += t.sent;
    received += t.received;
  }
  EXPECT_EQ(joined, kSessions);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(sessions.live(), static_cast<std::size_t>(kSessions));
}

}  // namespace
