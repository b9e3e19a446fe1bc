// Three instances of the service sharing one real redis-server on loopback,
// driven by real HTTP and WebSocket clients: the token, the presenter and the
// phone each reach a different instance.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "redis/redis_session_store.h"
#include "server.h"
#include "phone_scenarios.h"
#include "test_peer.h"
#include "test_redis_server.h"
#include "test_service_process.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

class SharedSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = RedisServerProcess::start();
    ASSERT_TRUE(redis_);
  }

  ServerConfig config() {
    ServerConfig c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.handshakeTimeout = 5s;
    c.helloTimeout = 5s;
    c.redis = *parseRedisUrl(redis_->url());
    c.redisInstanceTimeout = 2s;
    c.redisCheckInterval = 200ms;
    c.redisAckTimeout = 5s;
    return c;
  }

  // Starts an instance and waits until it can issue tokens.
  Target instance(ServerConfig c) {
    auto server = Server::start(std::move(c));
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return {};
    Target t;
    t.port = (*server)->port();
    servers_.push_back(std::move(*server));
    waitForMetric(t, "clicker_redis_up{link=\"bus\"} 1");
    waitForMetric(t, "clicker_redis_up{link=\"commands\"} 1");
    return t;
  }

  // An instance as a process of its own (to be killed or stopped), with the
  // short timings of config(); `t` says where it listens (port 0: it did not
  // start).
  std::unique_ptr<ServiceProcess> processInstance(Target& t) {
    auto p = std::make_unique<ServiceProcess>(std::vector<std::string>{
        "--redis", redis_->url(), "--redis-instance-timeout", "2s", "--redis-check-interval", "200ms"});
    t.port = p->port();
    if (t.port == 0) return p;
    waitForMetric(t, "clicker_redis_up{link=\"bus\"} 1");
    waitForMetric(t, "clicker_redis_up{link=\"commands\"} 1");
    return p;
  }

  static void waitForMetric(const Target& t, const std::string& sample,
                            std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (httpRequest(t, "GET", "/metrics").body.find(sample) != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "no " << sample << " in /metrics";
  }

  static std::string newToken(const Target& t) {
    Reply r = httpRequest(t, "GET", "/token");
    EXPECT_EQ(r.status, 200u) << r.body << r.error;
    return parseMessage(r.body).value("id", "");
  }

  static std::unique_ptr<WsPeer> presenter(const Target& t, const std::string& token,
                                           Reply* refusal = nullptr) {
    auto p = WsPeer::open(t, "/ws", {{"Authorization", "Bearer " + token}}, refusal);
    if (p) p->readInBackground();  // as the client does
    return p;
  }

  static std::unique_ptr<WsPeer> phone(const Target& t, const std::string& token, json* answer,
                                       const std::string& claim = "") {
    auto p = WsPeer::open(t, "/slide/" + token + "/ws",
                          {{"Origin", "http://127.0.0.1:" + std::to_string(t.port)}});
    if (!p) return nullptr;
    json hello = {{"type", "hello"}};
    if (!claim.empty()) hello["claim"] = claim;
    p->send(hello.dump());
    *answer = parseMessage(p->read());
    return p;
  }

  // The presenter's handshake is done before its instance has told Redis:
  // a phone that said hello in between hears of the presenter just after.
  static void expectPresenter(WsPeer& phone, const json& welcome) {
    EXPECT_EQ(welcome.value("type", ""), "welcome");
    if (welcome.value("presenter", false)) return;
    EXPECT_EQ(parseMessage(phone.read()), (json{{"type", "presenter"}, {"connected", true}}));
  }

  // A session paired across instances: its presenter on `presenterAt`, its
  // phone (welcomed, and told of the presenter) on `phoneAt`.
  struct Paired {
    std::unique_ptr<WsPeer> presenter, phone;
    json welcome;
  };
  static Paired pair(const Target& presenterAt, const Target& phoneAt, const std::string& token) {
    Paired s;
    s.presenter = presenter(presenterAt, token);
    if (!s.presenter) return s;
    s.phone = phone(phoneAt, token, &s.welcome);
    if (s.phone) expectPresenter(*s.phone, s.welcome);
    return s;
  }

  static std::string command(int id, std::string_view name) {
    return json{{"type", "command"}, {"id", id}, {"name", name}}.dump();
  }

  std::unique_ptr<RedisServerProcess> redis_;
  std::vector<std::unique_ptr<Server>> servers_;
};

// The proof that the PC pressed a command crosses instances like the
// command: the presenter on one, the phone on another.
TEST_F(SharedSessionsTest, PcThatStopsAnsweringAcrossInstances) {
  ServerConfig c = config();
  c.presenterPingInterval = 1h;  // no pings but the proofs
  c.presenterAnswerTimeout = 300ms;
  Target a = instance(c), b = instance(c);
  std::string token = newToken(a);
  auto pc = WsPeer::open(a, "/ws", {{"Authorization", "Bearer " + token}});  // does not read
  ASSERT_TRUE(pc);
  json welcome;
  auto ph = phone(b, token, &welcome);
  ASSERT_TRUE(ph);
  expectPresenter(*ph, welcome);
  checkPcThatStopsAnsweringAndComesBack(*pc, *ph);
}

// --max-sessions caps the presenters each instance holds: past it one is
// refused 503, while another instance takes it.
TEST_F(SharedSessionsTest, SessionCapCountsThePresentersOfEachInstance) {
  ServerConfig c = config();
  c.limits.maxSessions = 1;
  Target a = instance(c), b = instance(c);
  auto first = presenter(a, newToken(a));
  ASSERT_TRUE(first);
  std::string second = newToken(a);
  Reply refusal;
  EXPECT_FALSE(presenter(a, second, &refusal));
  EXPECT_EQ(refusal.status, 503u);
  EXPECT_TRUE(presenter(b, second));
}

TEST_F(SharedSessionsTest, LateTapsAreRefusedOnThePhonesInstance) {
  Target a = instance(config()), b = instance(config());
  std::string token = newToken(a);
  auto pc = presenter(a, token);
  ASSERT_TRUE(pc);
  auto ph = WsPeer::open(b, "/slide/" + token + "/ws",
                         {{"Origin", "http://127.0.0.1:" + std::to_string(b.port)}});
  ASSERT_TRUE(ph);
  checkLateTapsAreRefused(*pc, *ph);
}

// Redis's own failures end no session whose presenter's instance lives:
// restarted with or without its data, or stopped past every timeout, the
// session (its presenter on one instance, its phone on another) carries
// commands again once Redis is back, and its phone is never told it ended.
TEST_F(SharedSessionsTest, RedisFailuresEndNoSession) {
  struct Fault {
    const char* name;
    std::vector<std::string> redisArgs;
    std::function<void(RedisServerProcess&)> run;
  };
  const Fault faults[] = {
      {"restarted without its data", {},
       [](RedisServerProcess& r) {
         r.kill();
         std::this_thread::sleep_for(3s);
         ASSERT_TRUE(r.restart());
       }},
      {"restarted with its data", {"--appendonly", "yes", "--appendfsync", "always"},
       [](RedisServerProcess& r) {
         r.kill();
         std::this_thread::sleep_for(3s);
         ASSERT_TRUE(r.restart());
       }},
      {"stopped for 6 s", {},
       [](RedisServerProcess& r) {
         r.freeze();
         std::this_thread::sleep_for(6s);
         r.thaw();
       }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    servers_.clear();
    redis_ = RedisServerProcess::start("", fault.redisArgs);
    ASSERT_TRUE(redis_);
    Target a = instance(config()), b = instance(config());
    auto [pc, ph, welcome] = pair(a, b, newToken(a));
    ASSERT_TRUE(pc && ph);
    int id = 0;
    // A command acknowledged, or refused for want of Redis while its links
    // come back; never the end of the session.
    auto relayed = [&] {
      ph->send(command(++id, "SlideNext"));
      json answer = parseMessage(ph->read());
      EXPECT_NE(answer.value("type", ""), "ended") << answer;
      if (answer.value("type", "") != "ack") return false;
      EXPECT_EQ(pc->read(), "SlideNext");
      return true;
    };
    ASSERT_TRUE(relayed());
    fault.run(*redis_);
    for (const Target* t : {&a, &b}) {
      waitForMetric(*t, "clicker_redis_up{link=\"commands\"} 1");
      waitForMetric(*t, "clicker_redis_up{link=\"bus\"} 1");
    }
    bool back = false;
    for (int i = 0; i < 30 && !back; ++i) {
      back = relayed();
      if (!back) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(back) << "no command relayed after Redis came back";
    // Past the instance timeout, the session still holds.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(relayed());
  }
}

// The presenter's instance stops running (SIGSTOP) for longer than the
// instance timeout, its connections to Redis kept open, as Redis sees an
// instance cut off from it: its session is kept, its phone elsewhere is
// answered "undelivered" meanwhile, and commands go through again once the
// instance runs.
TEST_F(SharedSessionsTest, StalledInstanceKeepsItsSessions) {
  ServerConfig c = config();
  c.redisAckTimeout = 1500ms;
  c.presenterAnswerTimeout = 1s;
  Target a = instance(c), b;
  auto process = processInstance(b);
  ASSERT_NE(b.port, 0);
  std::string token = newToken(a);
  auto [pc, ph, welcome] = pair(b, a, token);
  ASSERT_TRUE(pc && ph);
  ph->readInBackground();  // so that a read that times out keeps the phone
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(pc->read(), "SlideNext");
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "ack"}, {"id", 1}}));

  process->signal(SIGSTOP);
  ph->send(command(2, "SlideNext"));
  EXPECT_EQ(parseMessage(ph->read(5s)), (json{{"type", "rejected"}, {"id", 2}, {"reason", "undelivered"}}));
  std::this_thread::sleep_for(6s);  // three instance timeouts
  EXPECT_EQ(ph->read(100ms), std::nullopt);  // nothing ended
  process->signal(SIGCONT);
  bool back = false;
  for (int id = 3; id < 40 && !back; ++id) {
    ph->send(command(id, "SlidePreviously"));
    json answer = parseMessage(ph->read());
    ASSERT_NE(answer.value("type", ""), "ended") << answer;
    back = answer.value("type", "") == "ack";
    if (!back) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(pc->read(), "SlidePreviously");  // the undelivered one never came
}

TEST_F(SharedSessionsTest, TokenOnOnePresenterOnAnotherPhoneOnAThird) {
  Target a = instance(config()), b = instance(config()), c = instance(config());
  std::string token = newToken(a);
  EXPECT_EQ(httpRequest(c, "GET", "/slide/" + token).status, 200u);
  EXPECT_EQ(httpRequest(c, "GET", "/slide/AAAAAAAAAAAAAAAAAAAAAA").status, 404u);
  auto [pc, ph, welcome] = pair(b, c, token);
  ASSERT_TRUE(pc && ph);
  std::string claim = welcome.value("claim", "");

  const char* names[] = {"SlideNext", "SlideNext", "SlidePreviously", "PlayFromFirstSlide", "Exit"};
  for (int i = 0; i < 5; ++i) {
    ph->send(command(i + 1, names[i]));
    EXPECT_EQ(pc->read(), names[i]);
    EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "ack"}, {"id", i + 1}}));
  }
  ph->send(command(9, "Shutdown"));
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "rejected"}, {"id", 9}, {"reason", "unknown-command"}}));
  ph->send(R"({"type":"ping"})");
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "pong"}}));

  // A second presenter, on any instance, is refused.
  for (const Target* t : {&a, &c}) {
    Reply refusal;
    EXPECT_FALSE(presenter(*t, token, &refusal));
    EXPECT_EQ(refusal.status, 409u);
  }
  // The claim holds on another instance: without it refused, with it the
  // phone comes back and its old connection is closed.
  json refused;
  auto other = phone(a, token, &refused);
  ASSERT_TRUE(other);
  EXPECT_EQ(refused, (json{{"type", "refused"}, {"reason", "claimed"}, {"grace", 60000}}));
  EXPECT_FALSE(other->read());
  EXPECT_EQ(other->closeCode(), 4001);
  json back;
  auto again = phone(a, token, &back, claim);
  ASSERT_TRUE(again);
  EXPECT_EQ(back, (json{{"type", "welcome"}, {"claim", claim}, {"presenter", true}}));
  EXPECT_FALSE(ph->read());
  EXPECT_EQ(ph->closeCode(), 4002);
  again->send(command(10, "SlideNext"));
  EXPECT_EQ(pc->read(), "SlideNext");
  EXPECT_EQ(parseMessage(again->read()), (json{{"type", "ack"}, {"id", 10}}));

  // The presenter leaves: the phone on another instance is told.
  pc.reset();
  EXPECT_EQ(parseMessage(again->read()), (json{{"type", "ended"}, {"reason", "presenter-gone"}}));
  EXPECT_FALSE(again->read());
  EXPECT_EQ(again->closeCode(), 4000);
  Reply gone;
  EXPECT_FALSE(presenter(c, token, &gone));
  EXPECT_EQ(gone.status, 401u);
}

// A takeover crosses instances: the presenter on one, the controlling
// phone on a second, the phone that asks on a third. Control moves when the
// controlling phone allows it, or once it has been silent (or gone) for
// the grace; a denial ends the request, and so does the asking phone's
// going, which the controlling phone is told.
TEST_F(SharedSessionsTest, TakeoverAcrossInstances) {
  ServerConfig c = config();
  c.limits.takeoverGrace = 3s;
  Target a = instance(c), b = instance(c), d = instance(c);
  enum class Owner { allows, denies, silent, leaves, askerLeaves };
  struct Case {
    const char* name;
    Owner owner;
    bool granted;
  } cases[] = {
      {"allowed", Owner::allows, true},
      {"denied", Owner::denies, false},
      {"silent for the grace", Owner::silent, true},
      {"gone for the grace", Owner::leaves, true},
      {"the asking phone goes", Owner::askerLeaves, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string token = newToken(a);
    auto [pc, owner, welcome] = pair(a, b, token);
    ASSERT_TRUE(pc && owner);
    std::string claim = welcome.value("claim", "");

    auto asker = WsPeer::open(d, "/slide/" + token + "/ws",
                              {{"Origin", "http://127.0.0.1:" + std::to_string(d.port)}});
    ASSERT_TRUE(asker);
    asker->send(R"({"type":"hello","takeover":true})");
    EXPECT_EQ(parseMessage(asker->read()),
              (json{{"type", "takeover-waiting"}, {"wait", 3000}, {"asked", true}}));
    EXPECT_EQ(parseMessage(owner->read()), (json{{"type", "takeover-request"}}));

    switch (k.owner) {
      case Owner::allows: owner->send(R"({"type":"takeover-answer","allow":true})"); break;
      case Owner::denies: owner->send(R"({"type":"takeover-answer","allow":false})"); break;
      case Owner::silent: break;
      case Owner::leaves: owner.reset(); break;
      case Owner::askerLeaves: asker.reset(); break;
    }
    if (k.owner == Owner::askerLeaves) {
      EXPECT_EQ(parseMessage(owner->read()), (json{{"type", "takeover-withdrawn"}}));
    } else if (k.owner == Owner::leaves) {
      // The grace counts from its going; the asking phone's pings are told
      // what is left, and that nobody is asked once its going is known.
      json waiting = json::object();
      for (int i = 0; i < 10 && waiting.value("asked", true); ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        asker->send(R"({"type":"ping"})");
        waiting = parseMessage(asker->read());
        EXPECT_EQ(waiting.value("type", ""), "takeover-waiting");
      }
      EXPECT_EQ(waiting.value("asked", true), false);
      EXPECT_LE(waiting.value("wait", 0), 3000);
    }
    if (k.granted) {
      json first = parseMessage(asker->read(6s));
      EXPECT_EQ(first.value("type", ""), "welcome") << first;
      EXPECT_NE(first.value("claim", claim), claim);
      EXPECT_EQ(first.value("presenter", false), true);
      if (owner) {
        EXPECT_EQ(parseMessage(owner->read()), (json{{"type", "taken-over"}}));
        EXPECT_FALSE(owner->read());
        EXPECT_EQ(owner->closeCode(), 4002);
      }
      // The new phone controls the presentation; the old claim is dead.
      asker->send(command(1, "SlideNext"));
      EXPECT_EQ(pc->read(), "SlideNext");
      EXPECT_EQ(parseMessage(asker->read()), (json{{"type", "ack"}, {"id", 1}}));
      json refused;
      auto old = phone(b, token, &refused, claim);
      ASSERT_TRUE(old);
      EXPECT_EQ(refused.value("type", ""), "refused");
    } else {
      if (asker) {
        EXPECT_EQ(parseMessage(asker->read()), (json{{"type", "refused"}, {"reason", "denied"}}));
        EXPECT_FALSE(asker->read());
        EXPECT_EQ(asker->closeCode(), 4001);
      }
      // The controlling phone keeps control, well past the grace.
      std::this_thread::sleep_for(3500ms);
      owner->send(command(1, "SlideNext"));
      EXPECT_EQ(pc->read(), "SlideNext");
      EXPECT_EQ(parseMessage(owner->read()), (json{{"type", "ack"}, {"id", 1}}));
    }
  }
}

TEST_F(SharedSessionsTest, PhoneHearsOfAPresenterThatJoinsElsewhere) {
  Target a = instance(config()), b = instance(config());
  std::string token = newToken(a);
  json welcome;
  auto ph = phone(a, token, &welcome);
  ASSERT_TRUE(ph);
  EXPECT_EQ(welcome["presenter"], false);
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "rejected"}, {"id", 1}, {"reason", "no-presenter"}}));
  auto pc = presenter(b, token);
  ASSERT_TRUE(pc);
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "presenter"}, {"connected", true}}));
}

TEST_F(SharedSessionsTest, TokenLimitHoldsAcrossInstances) {
  ServerConfig c = config();
  c.limits.tokensPerMinute = 3;
  Target a = instance(c), b = instance(c), d = instance(c);
  newToken(a);
  newToken(b);
  newToken(d);
  for (const Target* t : {&a, &b, &d}) {
    Reply r = httpRequest(*t, "GET", "/token");
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(r.headers["retry-after"], "60");
  }
}

// What a phone sends while its hello is still in Redis is held, then
// handled in order; a message that ends the phone ends the rest, and a
// flood is not held without bound: it closes the phone at once.
TEST_F(SharedSessionsTest, MessagesAfterTheHelloWaitForItsAnswer) {
  Target a = instance(config());
  struct Case {
    const char* name;
    std::vector<std::string> after;  // sent with the hello, before its answer
    bool welcome;                    // or closed before the hello's answer
    std::vector<json> answers;       // after the welcome, then a close with 1008
  };
  std::vector<std::string> flood(150, R"({"type":"ping"})");
  const Case cases[] = {
      {"ends the phone", {R"({"type":"ping"})", "junk", command(2, "SlideNext")}, true,
       {{{"type", "pong"}}}},
      {"floods", flood, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = newToken(a);
    auto ph = WsPeer::open(a, "/slide/" + token + "/ws",
                           {{"Origin", "http://127.0.0.1:" + std::to_string(a.port)}});
    ASSERT_TRUE(ph);
    // Redis holds every command meanwhile: the hello's answer comes last.
    ASSERT_EQ(redis_->query("CLIENT PAUSE 300"), "OK");
    ph->send(R"({"type":"hello"})");
    for (const std::string& m : c.after) ph->send(m);
    if (c.welcome) {
      json welcome = parseMessage(ph->read());
      EXPECT_EQ(welcome.is_object() ? welcome.value("type", "") : "", "welcome") << welcome;
    }
    for (const json& answer : c.answers) EXPECT_EQ(parseMessage(ph->read()), answer);
    std::optional<std::string> more = ph->read();
    EXPECT_FALSE(more) << *more;
    EXPECT_EQ(ph->closeCode(), 1008);
  }
}

// An instance that hangs (its connections to Redis stay open, it beats no
// more) is taken for dead after the partition limit: its sessions end.
TEST_F(SharedSessionsTest, HungInstanceLosesItsSessionsAfterThePartitionLimit) {
  ServerConfig quick = config();
  quick.redisAckTimeout = 300ms;
  quick.redisPartitionLimit = 2s;
  Target a = instance(quick);
  Target b = instance(config());
  std::string token = newToken(a);
  auto [pc, ph, welcome] = pair(b, a, token);
  ASSERT_TRUE(pc && ph);
  // B stops running without a word to anyone, as a killed process would.
  servers_[1]->stop();
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(parseMessage(ph->read(5s)), (json{{"type", "rejected"}, {"id", 1}, {"reason", "undelivered"}}));
  EXPECT_EQ(parseMessage(ph->read(5s)), (json{{"type", "ended"}, {"reason", "presenter-gone"}}));
  EXPECT_FALSE(ph->read());
  EXPECT_EQ(ph->closeCode(), 4000);
  // A carries on.
  EXPECT_EQ(httpRequest(a, "GET", "/token").status, 200u);
}

TEST_F(SharedSessionsTest, WaitingCapHoldsAcrossInstances) {
  ServerConfig c = config();
  c.limits.waitingPerAddress = 2;
  Target a = instance(c), b = instance(c);
  std::string first = newToken(a);
  newToken(b);
  Reply full = httpRequest(a, "GET", "/token");
  EXPECT_EQ(full.status, 429u);
  EXPECT_EQ(full.body, "too many sessions waiting\n");
  // A session whose presenter has come no longer waits.
  auto paired = pair(b, a, first);
  ASSERT_TRUE(paired.presenter && paired.phone);
  newToken(a);
}

// The instance holding the presenter is a process of its own, killed
// outright or stopped: the phone on another instance is told within the
// instance timeout, and that instance carries on.
TEST_F(SharedSessionsTest, KilledInstanceEndsItsSessionsOnTheOthers) {
  for (int number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(number == SIGKILL ? "SIGKILL" : "SIGTERM");
    Target a = instance(config()), b;
    auto process = processInstance(b);
    ASSERT_NE(b.port, 0);

    std::string token = newToken(a);
    auto [pc, ph, welcome] = pair(b, a, token);
    ASSERT_TRUE(pc && ph);

    process->signal(number);
    EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "ended"}, {"reason", "presenter-gone"}}));
    EXPECT_FALSE(ph->read());
    EXPECT_EQ(ph->closeCode(), 4000);
    EXPECT_FALSE(pc->read());

    // A carries on: the old token is dead, new sessions work.
    Reply dead;
    EXPECT_FALSE(presenter(a, token, &dead));
    EXPECT_EQ(dead.status, 401u);
    EXPECT_TRUE(presenter(a, newToken(a)));
  }
}

// Redis does what it was asked, but the answer never reaches the instance:
// it sleeps (DEBUG SLEEP) past the instance's reply timeout (3 s), which
// drops the connection, and does the command when it wakes. The test's own
// query gives up after a second, Redis still asleep.
void sleepPastReplyTimeout(RedisServerProcess& redis) {
  ASSERT_EQ(redis.query("DEBUG SLEEP 8"), "<no reply>");
}

// A presenter's join whose answer was lost: the place Redis gave it is
// given back, so that the presenter, trying again, gets in anywhere.
TEST_F(SharedSessionsTest, JoinWhoseAnswerIsLostLeavesNoPlaceTaken) {
  ServerConfig c = config();
  Target a = instance(c), b = instance(c);
  std::string token = newToken(a);
  sleepPastReplyTimeout(*redis_);
  Reply lost;
  EXPECT_FALSE(presenter(a, token, &lost));
  EXPECT_EQ(lost.status, 503u) << lost.body << lost.error;
  std::unique_ptr<WsPeer> pc;
  for (int i = 0; i < 200 && !pc; ++i) {
    Reply refused;
    pc = presenter(b, token, &refused);
    if (pc) break;
    ASSERT_TRUE(refused.status == 409u || refused.status == 503u) << refused.status << refused.body;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(pc) << "the place stayed taken";
  json welcome;
  auto ph = phone(a, token, &welcome);
  ASSERT_TRUE(ph);
  expectPresenter(*ph, welcome);
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(pc->read(), "SlideNext");
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "ack"}, {"id", 1}}));
}

// A phone whose hello reaches Redis while it sleeps past the reply timeout.
std::unique_ptr<WsPeer> helloWhileRedisSleeps(const Target& a, const std::string& token,
                                              RedisServerProcess& redis) {
  auto ph = WsPeer::open(a, "/slide/" + token + "/ws",
                         {{"Origin", "http://127.0.0.1:" + std::to_string(a.port)}});
  if (!ph) return nullptr;
  sleepPastReplyTimeout(redis);
  ph->send(R"({"type":"hello"})");
  return ph;
}

// A phone that goes while its hello's answer is lost leaves no claim in
// Redis whose secret nobody has: the next phone gets the session.
TEST_F(SharedSessionsTest, PhoneGoneWhileItsHelloIsLostLeavesNoClaim) {
  Target a = instance(config());
  std::string token = newToken(a);
  ASSERT_TRUE(helloWhileRedisSleeps(a, token, *redis_));  // and the phone goes at once
  json answer;
  for (int i = 0; i < 200; ++i) {
    auto next = phone(a, token, &answer);
    if (next && answer.value("type", "") == "welcome") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer.value("type", ""), "welcome") << answer;
}

// A phone's hello whose answer was lost: the instance says it again with
// the same secret, and the phone gets its welcome and a claim that holds.
TEST_F(SharedSessionsTest, HelloWhoseAnswerIsLostIsMadeAgain) {
  ServerConfig c = config();
  Target a = instance(c);
  std::string token = newToken(a);
  auto ph = helloWhileRedisSleeps(a, token, *redis_);
  ASSERT_TRUE(ph);
  json welcome = parseMessage(ph->read(20s));
  ASSERT_EQ(welcome.is_object() ? welcome.value("type", "") : "", "welcome") << welcome;
  std::string claim = welcome.value("claim", "");
  json refused;
  auto other = phone(a, token, &refused);
  ASSERT_TRUE(other);
  EXPECT_EQ(refused.value("type", ""), "refused");
  json back;
  auto again = phone(a, token, &back, claim);
  ASSERT_TRUE(again);
  EXPECT_EQ(back, (json{{"type", "welcome"}, {"claim", claim}, {"presenter", false}}));
}

// The event that tells the phone's instance of its presenter is lost (that
// instance's bus is down and cannot come back): the phone learns it from
// the instance's check of its session.
TEST_F(SharedSessionsTest, PhoneLearnsOfItsPresenterWhenTheEventIsLost) {
  Target a = instance(config()), b = instance(config());
  std::string token = newToken(a);
  json welcome;
  auto ph = phone(a, token, &welcome);
  ASSERT_TRUE(ph);
  EXPECT_EQ(welcome["presenter"], false);
  auto own = redis_->connect();
  ASSERT_TRUE(own);
  ASSERT_EQ(own->query({"CONFIG", "SET", "maxclients", "1"}), "OK");
  own->query({"CLIENT", "KILL", "TYPE", "pubsub"});
  auto pc = presenter(b, token);
  ASSERT_TRUE(pc);
  std::string session = "clicker:s:" + sessionId(token);
  for (int i = 0; i < 100 && own->query({"HGET", session, "popen"}) != "1"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(own->query({"HGET", session, "popen"}), "1");
  ASSERT_EQ(own->query({"CONFIG", "SET", "maxclients", "10000"}), "OK");
  EXPECT_EQ(parseMessage(ph->read(10s)), (json{{"type", "presenter"}, {"connected", true}}));
  // Commands go through the buses, once they are back.
  waitForMetric(a, "clicker_redis_up{link=\"bus\"} 1");
  waitForMetric(b, "clicker_redis_up{link=\"bus\"} 1");
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(pc->read(), "SlideNext");
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "ack"}, {"id", 1}}));
}

// Once the instance begins to stop, a phone that says hello and a presenter
// that asks to join (on connections made before) are turned away, and
// Redis holds nothing for them.
TEST_F(SharedSessionsTest, StoppingInstanceTakesNoNewPeers) {
  Target a = instance(config());
  std::string forPhone = newToken(a), forPresenter = newToken(a);
  auto raw = RawConnection::open(a.port);
  ASSERT_TRUE(raw);
  // Accepted after `raw`: both are connections of the service when it stops.
  auto ph = WsPeer::open(a, "/slide/" + forPhone + "/ws",
                         {{"Origin", "http://127.0.0.1:" + std::to_string(a.port)}});
  ASSERT_TRUE(ph);
  servers_[0]->beginStop();
  // The stop begins on the service's first thread: it has once no new
  // connection is taken.
  for (int i = 0; i < 500 && RawConnection::open(a.port); ++i) std::this_thread::sleep_for(10ms);
  ph->send(R"({"type":"hello"})");
  EXPECT_FALSE(ph->read());
  EXPECT_EQ(ph->closeCode(), 1001);
  ASSERT_TRUE(raw->write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Authorization: Bearer " + forPresenter + "\r\n\r\n"));
  EXPECT_TRUE(raw->closedByService());
  EXPECT_EQ(redis_->query({"HGET", "clicker:s:" + sessionId(forPhone), "claim"}), "");
  EXPECT_EQ(redis_->query({"HGET", "clicker:s:" + sessionId(forPresenter), "presenter"}), "");
}

// Redis goes away: a session whose two ends are on this instance carries
// on (its commands counted by the instance alone meanwhile), /token is
// refused, and new sessions work again once Redis is back.
TEST_F(SharedSessionsTest, RedisAwayThenBack) {
  Target a = instance(config());
  auto [pc, ph, welcome] = pair(a, a, newToken(a));
  ASSERT_TRUE(pc && ph);
  redis_->kill();
  for (int i = 1; i <= 3; ++i) {
    ph->send(command(i, "SlideNext"));
    EXPECT_EQ(pc->read(), "SlideNext");
    EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "ack"}, {"id", i}}));
  }
  Reply r = httpRequest(a, "GET", "/token");
  EXPECT_EQ(r.status, 503u);
  waitForMetric(a, "clicker_redis_up{link=\"commands\"} 0");
  std::string metrics = httpRequest(a, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("clicker_refusals_total{reason=\"store_unavailable\"} 1"), std::string::npos)
      << metrics;
  ASSERT_TRUE(redis_->restart());
  waitForMetric(a, "clicker_redis_up{link=\"bus\"} 1");
  waitForMetric(a, "clicker_redis_up{link=\"commands\"} 1");
  std::string token = newToken(a);
  EXPECT_TRUE(presenter(a, token));
}

// Redis stopped (SIGSTOP): its connections stay up and nothing is
// answered. Every link of every instance shows down within the reply
// timeout (3 s) and a scrape, not only the one that happened to send a
// command; once Redis runs again they all come back.
TEST_F(SharedSessionsTest, FrozenRedisShowsEveryLinkDownThenUp) {
  Target a = instance(config()), b = instance(config());
  redis_->freeze();
  for (const Target* t : {&a, &b}) {
    waitForMetric(*t, "clicker_redis_up{link=\"commands\"} 0", 6s);
    waitForMetric(*t, "clicker_redis_up{link=\"bus\"} 0", 6s);
  }
  EXPECT_EQ(httpRequest(a, "GET", "/token").status, 503u);
  redis_->thaw();
  for (const Target* t : {&a, &b}) {
    waitForMetric(*t, "clicker_redis_up{link=\"commands\"} 1", 15s);
    waitForMetric(*t, "clicker_redis_up{link=\"bus\"} 1", 15s);
  }
  std::string token = newToken(a);
  auto [pc, ph, welcome] = pair(a, b, token);
  ASSERT_TRUE(pc && ph);
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(pc->read(), "SlideNext");
  EXPECT_EQ(parseMessage(ph->read()), (json{{"type", "ack"}, {"id", 1}}));
}

}  // namespace

namespace {

// Three instances that find Redis through three real sentinels, the master
// and its replica real redis-server processes; one instance is the program
// itself, given the sentinels by its options.
class SentinelSessionsTest : public SharedSessionsTest {
 protected:
  void SetUp() override {
    set_ = RedisSentinelSet::start();
    ASSERT_TRUE(set_) << "no sentinel set (see the lines above)";
  }
  void TearDown() override { servers_.clear(); }

  ServerConfig sentinelConfig() {
    ServerConfig c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.handshakeTimeout = 5s;
    c.helloTimeout = 5s;
    RedisUrl url;
    url.host.clear();
    url.sentinels = RedisSentinels{*parseRedisAddresses(set_->sentinelList(), 26379),
                                   set_->masterName(), ""};
    c.redis = std::move(url);
    c.redisCheckInterval = 1s;  // the instance timeout stays the default 3 s
    c.redisAckTimeout = 5s;
    return c;
  }

  // A command from the phone reaches the presenter and is acknowledged:
  // nothing else (an end, an "undelivered") comes first.
  static void relay(Paired& s, int id) {
    s.phone->send(command(id, "SlideNext"));
    EXPECT_EQ(s.presenter->read(), "SlideNext");
    EXPECT_EQ(parseMessage(s.phone->read()), (json{{"type", "ack"}, {"id", id}}));
  }

  std::unique_ptr<RedisSentinelSet> set_;
};

// The master is killed outright. Within 30 s the sentinels have promoted
// the replica, every instance's links are on it, a new session pairs
// across instances, and the sessions paired before carry commands again,
// none of them ended (the failover is well inside the 15 s lease).
TEST_F(SentinelSessionsTest, MasterKilledNewAndExistingSessionsCarryOn) {
  using std::chrono::steady_clock;
  Target a = instance(sentinelConfig()), c = instance(sentinelConfig());
  ServiceProcess process({"--redis-sentinel", set_->sentinelList(), "--redis-master",
                          set_->masterName(), "--redis-check-interval", "1s"});
  ASSERT_NE(process.port(), 0) << "the service did not start";
  Target b;
  b.port = process.port();
  waitForMetric(b, "clicker_redis_up{link=\"bus\"} 1");
  waitForMetric(b, "clicker_redis_up{link=\"commands\"} 1");

  Paired before1 = pair(b, c, newToken(a));
  Paired before2 = pair(a, b, newToken(c));
  ASSERT_TRUE(before1.presenter && before1.phone && before2.presenter && before2.phone);
  relay(before1, 1);
  relay(before2, 1);
  ASSERT_TRUE(set_->replicaInSync());

  auto killed = steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - killed);
  };
  set_->master().kill();
  std::optional<std::chrono::milliseconds> switched;
  std::string token;
  while (token.empty() && since() < 30s) {
    if (!switched && set_->namedMasterPort(0) == set_->replica().port()) switched = since();
    Reply r = httpRequest(a, "GET", "/token");
    if (r.status == 200) {
      token = parseMessage(r.body).value("id", "");
    } else {
      EXPECT_EQ(r.status, 503u) << r.body << r.error;
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(token.empty()) << "no token within 30 s of the master's end";
  auto tokenAt = since();
  for (const Target* t : {&a, &b, &c}) {
    for (const char* link : {"commands", "bus"}) {
      waitForMetric(*t, "clicker_redis_up{link=\"" + std::string(link) + "\"} 1", 30s - since());
    }
  }
  Paired after = pair(b, c, token);
  ASSERT_TRUE(after.presenter && after.phone);
  relay(after, 1);
  relay(before1, 2);
  relay(before2, 2);
  auto doneAt = since();
  EXPECT_LT(doneAt, 30s);
  std::printf("sentinel 0 named the replica after %lld ms; a token after %lld ms; "
              "old and new sessions relayed after %lld ms\n",
              static_cast<long long>(switched.value_or(-1ms).count()),
              static_cast<long long>(tokenAt.count()), static_cast<long long>(doneAt.count()));
  RecordProperty("token_after_ms", std::to_string(tokenAt.count()));
  RecordProperty("relayed_after_ms", std::to_string(doneAt.count()));
  for (const Target* t : {&a, &b, &c}) {
    std::string metrics = httpRequest(*t, "GET", "/metrics").body;
    EXPECT_NE(metrics.find("clicker_redis_places_lost_total 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("clicker_redis_sessions_reaped_total 0\n"), std::string::npos) << metrics;
  }
}

}  // namespace
