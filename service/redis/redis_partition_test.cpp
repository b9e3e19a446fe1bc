// An instance cut off from Redis by its network: the packets between them
// dropped without a word (nftables, both ways: no reset, no error on either
// side), while the instance's own presenters still reach it. Redis is a real
// redis-server and the three instances are the program itself; the one cut
// off (B) runs in a network namespace of its own, joined to the test's by a
// veth link that is its only way to Redis and the way its presenters come.
// The tokens come from A, the presenters are on B and their phones on C, so
// that every command crosses Redis.
//
// Every command is tracked end to end: the presenters record all they get,
// and at the end each one must have got exactly the commands its phone was
// told were pressed ("ack"), each once and in order. A command answered
// otherwise ("undelivered", or any refusal) never arrives, neither during
// the cut nor after it; and no session ends where none may.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "linked_namespaces.h"
#include "test_peer.h"
#include "test_redis_server.h"
#include "test_service_process.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The test's namespace (Redis, A, C) is here; B's is there. 192.0.2.0/24 is
// kept for documentation: no real network uses it.
const netns::LinkedNamespaces::End kRedisSide{"redis0", "192.0.2.1"};
const netns::LinkedNamespaces::End kInstanceSide{"inst0", "192.0.2.2"};

constexpr int kSessions = 10;
// Short timings that keep every rule meaningful: a beat a second, dead after
// 3 s without one once Redis sees its connections close, and a command that
// nothing answers is "undelivered" after the ack timeout (5 s).
constexpr auto kInstanceTimeout = 3s;
constexpr auto kAckTimeout = 5s;

// One session as the test sees it: a presenter on B and its phone on C, and
// the names of the commands the phone was told were pressed, in order.
struct Session {
  std::string token;
  std::unique_ptr<WsPeer> presenter, phone;
  int nextId = 1;
  std::vector<std::string> pressed;
  json end;  // the phone's "ended", once told
};

// What became of one command.
enum class Outcome { ack, refused, ended, none };

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = net_.open(); !why.empty()) GTEST_SKIP() << why;
    if (!net_.runHere("command -v nft >/dev/null")) GTEST_SKIP() << "needs the nft command (nftables)";
    // Listening across the link too, for B: no password, so out of
    // protected mode (which serves loopback only).
    redis_ = RedisServerProcess::start(
        "", {"--bind", "127.0.0.1", kRedisSide.address, "--protected-mode", "no"});
    ASSERT_TRUE(redis_) << "no redis-server (see above)";
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (auto [name, p] : {std::pair{"A", a_.get()}, {"B", b_.get()}, {"C", c_.get()}}) {
      if (p) std::printf("--- the log of instance %s\n%s", name, p->log().c_str());
    }
  }

  // The three instances, with the partition limit given; one I/O thread
  // each, so that each process is one instance to Redis, with one bus
  // subscription.
  void startInstances(std::chrono::seconds partitionLimit) {
    auto options = [&](const std::string& redis) {
      return std::vector<std::string>{
          "--threads", "1", "--redis", redis, "--redis-check-interval", "1s", "--redis-instance-timeout",
          std::to_string(std::chrono::seconds(kInstanceTimeout).count()) + "s",
          "--redis-partition-limit", std::to_string(partitionLimit.count()) + "s",
          "--redis-ack-timeout", std::to_string(std::chrono::seconds(kAckTimeout).count()) + "s"};
    };
    a_ = std::make_unique<ServiceProcess>(options(redis_->url()));
    c_ = std::make_unique<ServiceProcess>(options(redis_->url()));
    // B reaches Redis at its address across the link, and listens on its
    // own end of it.
    std::string acrossTheLink = "redis://" + kRedisSide.address + ":" + std::to_string(redis_->port());
    b_ = net_.inThere([&] {
      return std::make_unique<ServiceProcess>(options(acrossTheLink), kInstanceSide.address + ":0");
    });
    ASSERT_NE(a_->port(), 0);
    ASSERT_NE(b_->port(), 0);
    ASSERT_NE(c_->port(), 0);
    a_target_.port = a_->port();
    c_target_.port = c_->port();
    b_target_.port = b_->port();
    b_target_.host = kInstanceSide.address;
    for (const Target* t : {&a_target_, &b_target_, &c_target_}) {
      for (const char* link : {"commands", "bus"}) {
        ASSERT_TRUE(waitForMetric(*t, "clicker_redis_up{link=\"" + std::string(link) + "\"} 1", 10s))
            << "instance on port " << t->port << ": the " << link << " link did not come up";
      }
    }
  }

  // Pairs the sessions: each one's token from A, presenter on B, phone on C.
  void pairSessions() {
    sessions_.resize(kSessions);
    for (Session& s : sessions_) {
      Reply r = httpRequest(a_target_, "GET", "/token");
      ASSERT_EQ(r.status, 200u) << r.body << r.error;
      s.token = parseMessage(r.body).value("id", "");
      s.presenter = WsPeer::open(b_target_, "/ws", {{"Authorization", "Bearer " + s.token}});
      ASSERT_TRUE(s.presenter);
      s.presenter->readInBackground();  // answers every ping at once, as the client does
      s.phone = WsPeer::open(c_target_, "/slide/" + s.token + "/ws",
                             {{"Origin", "http://127.0.0.1:" + std::to_string(c_target_.port)}});
      ASSERT_TRUE(s.phone);
      s.phone->readInBackground();  // so that a wait for an answer keeps the connection
      s.phone->send(R"({"type":"hello"})");
      json welcome = parseMessage(s.phone->read());
      ASSERT_EQ(welcome.value("type", ""), "welcome") << welcome;
      if (!welcome.value("presenter", false)) {
        // The presenter's handshake reached Redis after the hello.
        ASSERT_EQ(parseMessage(s.phone->read()), (json{{"type", "presenter"}, {"connected", true}}));
      }
    }
  }

  // Drops every packet between B and Redis, both ways, where each arrives:
  // lost on the way, as in a network that breaks between them.
  bool cut() {
    const std::string port = std::to_string(redis_->port());
    return nft(true, "add table inet cut\n"
                     "add chain inet cut in { type filter hook input priority 0; policy accept; }\n"
                     "add rule inet cut in iifname \"" + kRedisSide.link + "\" ip saddr " +
                     kInstanceSide.address + " tcp dport " + port + " drop\n") &&
           nft(false, "add table inet cut\n"
                      "add chain inet cut in { type filter hook input priority 0; policy accept; }\n"
                      "add rule inet cut in iifname \"" + kInstanceSide.link + "\" ip saddr " +
                      kRedisSide.address + " tcp sport " + port + " drop\n");
  }
  bool restore() { return nft(true, "delete table inet cut\n") && nft(false, "delete table inet cut\n"); }

  // Applies nftables commands in the test's namespace (here) or B's.
  bool nft(bool here, const std::string& commands) {
    std::string file = "/tmp/clicker-partition-" + std::to_string(getpid()) + "-" +
                       std::to_string(++rulesets_) + ".nft";
    FILE* out = std::fopen(file.c_str(), "w");
    if (!out) return false;
    std::fputs(commands.c_str(), out);
    std::fclose(out);
    bool applied = here ? net_.runHere("nft -f " + file) : net_.runThere("nft -f " + file);
    std::remove(file.c_str());
    return applied;
  }

  // One command from the phone of each session still open (named by
  // `name` from the session's count of commands), then the answer of each,
  // waited for at most `limit` (longer than the ack timeout: every command
  // is answered). The outcomes, by session.
  std::vector<Outcome> round(const std::function<std::string(int)>& name,
                             std::chrono::milliseconds limit = kAckTimeout + 5s) {
    // A tap a second at most, as a presenter's: refusals that come at once
    // must not make a flood of the rounds.
    std::this_thread::sleep_until(lastRound_ + 1s);
    lastRound_ = Clock::now();
    std::vector<int> ids(sessions_.size(), 0);
    std::vector<std::string> names(sessions_.size());
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      Session& s = sessions_[i];
      if (!s.end.is_null()) continue;
      ids[i] = s.nextId++;
      names[i] = name(ids[i]);
      s.phone->send(json{{"type", "command"}, {"id", ids[i]}, {"name", names[i]}}.dump());
    }
    std::vector<Outcome> outcomes(sessions_.size(), Outcome::none);
    auto until = Clock::now() + limit;
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      if (ids[i] == 0) {
        outcomes[i] = Outcome::ended;
        continue;
      }
      outcomes[i] = answer(sessions_[i], ids[i], names[i], until);
    }
    return outcomes;
  }

  // Reads the phone of `s` until the answer to its command `id` named
  // `name`, or the end of its session, or `until`.
  Outcome answer(Session& s, int id, const std::string& name, Clock::time_point until) {
    while (Clock::now() < until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      json m = parseMessage(s.phone->read(left));
      if (m.is_null()) break;
      std::string type = m.is_object() ? m.value("type", "") : "";
      if (type == "ended") {
        s.end = m;
        return Outcome::ended;
      }
      if (type == "presenter") continue;  // news of the PC: it answers, or not
      if (!m.contains("id") || m["id"] != id) {
        ADD_FAILURE() << "session " << &s - sessions_.data() << ": unexpected " << m.dump()
                      << " while waiting for the answer to command " << id;
        continue;
      }
      if (type == "ack" && !m.contains("late")) {
        s.pressed.push_back(name);
        return Outcome::ack;
      }
      if (type == "rejected") return Outcome::refused;
      ADD_FAILURE() << "session " << &s - sessions_.data() << ": command " << id
                    << " answered " << m.dump();
      return Outcome::none;
    }
    ADD_FAILURE() << "session " << &s - sessions_.data() << ": no answer to command " << id;
    return Outcome::none;
  }

  // Everything each presenter got, compared with what its phone was told
  // was pressed. A command refused could only arrive late, if at all: it is
  // given `quiet` to do so.
  void expectPressedExactlyAsAcknowledged(std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      std::vector<std::string> got;
      while (auto m = sessions_[i].presenter->read(0ms)) got.push_back(*m);
      EXPECT_EQ(got, sessions_[i].pressed) << "session " << i;
    }
  }

  // The names alternate, so that a command pressed twice, or one refused
  // and pressed all the same, shows in the presenter's record.
  static std::string alternating(int id) { return id % 2 ? "SlideNext" : "SlidePreviously"; }

  static bool waitForMetric(const Target& t, const std::string& sample, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (httpRequest(t, "GET", "/metrics").body.find(sample) != std::string::npos) return true;
    }
    return false;
  }
  static std::string metric(const Target& t, const std::string& name) {
    std::string body = httpRequest(t, "GET", "/metrics").body;
    std::size_t at = body.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return body.substr(at, body.find('\n', at) - at);
  }

  // The id an instance goes by in Redis, from its log.
  static std::string instanceId(const ServiceProcess& p) {
    std::string log = p.log();
    std::size_t at = log.find("redis_engine instance=");
    if (at == std::string::npos) return "";
    at += std::string_view("redis_engine instance=").size();
    return log.substr(at, log.find(' ', at) - at);
  }
  // How many subscriptions of `channel` Redis holds.
  std::string subscribers(const std::string& channel) {
    return redis_->query({"EVAL", "return redis.call('PUBSUB', 'NUMSUB', KEYS[1])[2]", "1", channel});
  }

  // Commands of every session relayed end to end before any fault.
  void relayEverywhere() {
    for (Outcome o : round(alternating)) ASSERT_EQ(o, Outcome::ack);
  }

  netns::LinkedNamespaces net_{kRedisSide, kInstanceSide};
  int rulesets_ = 0;
  std::unique_ptr<RedisServerProcess> redis_;
  std::unique_ptr<ServiceProcess> a_, b_, c_;
  Target a_target_, b_target_, c_target_;
  std::vector<Session> sessions_;
  Clock::time_point lastRound_{};
};

// What Redis's side makes of a cut shorter than the partition limit.
struct RedisView {
  const char* name;
  // Whether Redis's system gives up on B's connections during the cut, and
  // Redis drops them: its retries of what it sent there run out in some
  // 13 s (net.ipv4.tcp_retries2 of 5 in the test's namespace; the default
  // takes some 15 minutes, and a short tcp-keepalive does the same on an
  // idle connection). Otherwise it learns that they broke only once the link
  // is back (the reset from B's system), which may still be before B has
  // connected again, depending on where its reconnection's pauses stand.
  bool givesUp;
};
void PrintTo(const RedisView& v, std::ostream* out) { *out << v.name; }

class ShortPartitionTest : public PartitionTest, public ::testing::WithParamInterface<RedisView> {};

// Cut off for 20 s, longer than the instance timeout and shorter than the
// partition limit: B was silent while Redis still held its subscription, so
// it is taken for cut off, not dead, whenever Redis drops its old
// connections, and no session ends. C's phones are answered "undelivered"
// meanwhile (nothing of B's answers), and once the link is back every
// session relays again within a few seconds, each command pressed once.
TEST_P(ShortPartitionTest, EndsNoSession) {
  if (GetParam().givesUp) {
    ASSERT_TRUE(net_.runHere("echo 5 >/proc/sys/net/ipv4/tcp_retries2"));
  }
  ASSERT_NO_FATAL_FAILURE(startInstances(60s));
  ASSERT_NO_FATAL_FAILURE(pairSessions());
  ASSERT_NO_FATAL_FAILURE(relayEverywhere());
  const std::string channel = "clicker:i:" + instanceId(*b_);
  ASSERT_EQ(subscribers(channel), "1");

  ASSERT_TRUE(cut());
  auto cutAt = Clock::now();
  int refused = 0;
  // "Exit" only while cut off: a presenter that ever gets one got a
  // command its phone was told was not delivered.
  while (Clock::now() - cutAt < 20s) {
    for (Outcome o : round([](int) { return "Exit"; })) {
      ASSERT_EQ(o, Outcome::refused)
          << "while cut off, "
          << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cutAt).count() << " s in";
      ++refused;
    }
  }
  auto cutFor = Clock::now() - cutAt;
  EXPECT_TRUE(waitForMetric(b_target_, "clicker_redis_up{link=\"commands\"} 0", 1s))
      << "B never noticed it was cut off";
  EXPECT_EQ(subscribers(channel), GetParam().givesUp ? "0" : "1")
      << "B's subscription as Redis sees it at the end of the cut";
  ASSERT_TRUE(restore());
  auto restoredAt = Clock::now();

  // Every session relays again; until then a command may be refused, and
  // is then never pressed.
  std::vector<bool> relayed(sessions_.size(), false);
  std::size_t relaying = 0;
  while (relaying < sessions_.size() && Clock::now() - restoredAt < 30s) {
    auto outcomes = round(alternating);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_NE(outcomes[i], Outcome::ended) << "session " << i << " ended: " << sessions_[i].end;
      if (outcomes[i] == Outcome::ack && !relayed[i]) {
        relayed[i] = true;
        ++relaying;
      }
    }
  }
  auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restoredAt);
  ASSERT_EQ(relaying, sessions_.size()) << "sessions still not relaying 30 s after the link came back";
  EXPECT_LT(back, 15s) << "the sessions relayed again only after " << back.count() << " ms";
  // And go on relaying, every command at the first try.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(relayEverywhere());
  expectPressedExactlyAsAcknowledged(kAckTimeout);

  for (const Target* t : {&a_target_, &c_target_}) {
    EXPECT_EQ(metric(*t, "clicker_redis_sessions_reaped_total"), "0");
  }
  EXPECT_EQ(metric(b_target_, "clicker_redis_places_lost_total"), "0");
  std::printf("cut off for %lld ms, %d commands refused meanwhile; every session relayed again "
              "within %lld ms of the link coming back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cutFor).count()),
              refused, static_cast<long long>(back.count()));
  RecordProperty("relayed_again_within_ms", std::to_string(back.count()));
}

INSTANTIATE_TEST_SUITE_P(Redis, ShortPartitionTest,
                         ::testing::Values(RedisView{"Unaware", false}, RedisView{"GivesUp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cut off for longer than the partition limit (8 s here): the beats of A
// and C take B for dead and end its sessions, and C's phones are told.
// Nothing B had is pressed; B, once back, closes its presenters.
TEST_F(PartitionTest, LongerThanThePartitionLimitEndsTheSessions) {
  constexpr auto kLimit = 8s;
  ASSERT_NO_FATAL_FAILURE(startInstances(kLimit));
  ASSERT_NO_FATAL_FAILURE(pairSessions());
  ASSERT_NO_FATAL_FAILURE(relayEverywhere());

  ASSERT_TRUE(cut());
  auto cutAt = Clock::now();
  for (Outcome o : round([](int) { return "Exit"; })) ASSERT_EQ(o, Outcome::refused);
  // Each phone is told its session ended once the limit has passed (B's
  // last beat was at most a second before the cut, and A and C beat every
  // second).
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    Session& s = sessions_[i];
    while (s.end.is_null()) {
      auto left = cutAt + kLimit + 5s - Clock::now();
      json m = parseMessage(s.phone->read(std::chrono::ceil<std::chrono::milliseconds>(
          std::max<Clock::duration>(left, 0s))));
      if (m.is_null()) break;
      if (m.value("type", "") == "ended") s.end = m;
    }
    ASSERT_EQ(s.end, (json{{"type", "ended"}, {"reason", "presenter-gone"}})) << "session " << i;
    EXPECT_FALSE(s.phone->read(1s));
    EXPECT_EQ(s.phone->closeCode(), 4000) << "session " << i;
  }
  auto toldAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cutAt);
  EXPECT_GE(toldAfter, kLimit - 1s) << "the sessions ended before the partition limit";
  for (Session& s : sessions_) EXPECT_EQ(s.presenter->closeCode(), 0) << "closed while cut off";

  ASSERT_TRUE(restore());
  auto restoredAt = Clock::now();
  // B learns, from Redis, that the sessions ended: it closes each presenter.
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    Session& s = sessions_[i];
    std::vector<std::string> got;
    while (auto m = s.presenter->read(std::chrono::ceil<std::chrono::milliseconds>(
               restoredAt + 20s - Clock::now()))) {
      got.push_back(*m);
    }
    EXPECT_EQ(s.presenter->closeCode(), 1000) << "session " << i << ": its presenter was not closed";
    EXPECT_EQ(got, s.pressed) << "session " << i;
  }
  auto closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restoredAt);
  // Each got only what was pressed before the cut.
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    EXPECT_EQ(sessions_[i].pressed, std::vector<std::string>{alternating(1)}) << "session " << i;
  }
  // The tokens are dead everywhere.
  Reply dead;
  EXPECT_FALSE(WsPeer::open(b_target_, "/ws", {{"Authorization", "Bearer " + sessions_[0].token}}, &dead));
  EXPECT_EQ(dead.status, 401u);
  std::printf("the phones were told after %lld ms; B closed its presenters %lld ms after the "
              "link came back\n",
              static_cast<long long>(toldAfter.count()), static_cast<long long>(closedAfter.count()));
}

}  // namespace
