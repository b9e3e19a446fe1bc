// The Redis engine's parts against a real redis-server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "instance_bus.h"
#include "redis_client.h"
#include "redis_url.h"
#include "redis_session_store.h"
#include "test_redis_server.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Each case walks one URL form through the parser: default port 6379 and database 0 when left out,
// percent escapes decoded in the password (a%40b%2Fc becomes a@b/c), and brackets stripped from an
// IPv6 host.
TEST(RedisUrlTest, Forms) {
  struct Case {
    const char* text;
    const char* host;
    unsigned port;
    const char* password;
    unsigned db;
  } cases[] = {
      {"redis://localhost", "localhost", 6379, "", 0},
      {"redis://10.0.0.5:7000", "10.0.0.5", 7000, "", 0},
      {"redis://:s3cret@db.example:6380/2", "db.example", 6380, "s3cret", 2},
      {"redis://:a%40b%2Fc@h:1/", "h", 1, "a@b/c", 0},
      {"redis://[::1]:6379/1", "::1", 6379, "", 1},
  };
  for (const auto& c : cases) {
    auto url = parseRedisUrl(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->password, c.password) << c.text;
    EXPECT_EQ(url->db, c.db) << c.text;
    // Only the third case carries this password, so that is where the check bites: describe() must
    // leave it out of its text.
    EXPECT_EQ(url->describe().find("s3cret"), std::string::npos);
  }
}

TEST(RedisUrlTest, RefusalsNeverShowThePassword) {
  // The cases are, in order: wrong scheme, no host, a password but no host, a user name, port 0, a
  // port above 65535, a database that is not a number, a percent escape cut short, and an unclosed
  // IPv6 bracket.
  for (const char* text : {"http://h:1", "redis://", "redis://:pw@", "redis://user:pw@h:1",
                           "redis://:pw@h:0", "redis://:pw@h:99999", "redis://:pw@h:1/x",
                           "redis://:pw%4@h:1", "redis://:pw@[::1:1"}) {
    auto url = parseRedisUrl(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().message().find("pw"), std::string::npos) << url.error().message();
  }
}

TEST(RedisUrlTest, SentinelAddresses) {
  auto list = parseRedisAddresses("10.0.0.1,[::1]:26380,sentinel.example:7", 26379);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<RedisAddress>{{"10.0.0.1", 26379}, {"::1", 26380}, {"sentinel.example", 7}}));
  for (const char* bad : {"", ",", "h:1,", "h:x", "[::1", "h:65536"}) {
    EXPECT_FALSE(parseRedisAddresses(bad, 26379)) << bad;
  }
  RedisUrl url{"", 0, "master-secret", 3, RedisSentinels{*list, "mymaster", "sentinel-secret"}};
  EXPECT_EQ(url.describe(), "master mymaster via 10.0.0.1:26379,[::1]:26380,sentinel.example:7/3");
}

class RedisClientTest : public ::testing::Test {
 protected:
  RedisClientOptions options(const RedisServerProcess& redis) {
    RedisClientOptions o;
    o.url = *parseRedisUrl(redis.url());
    // Short backoff and ping times let the tests that wait for several failed attempts, or for a
    // reconnect, finish quickly.
    o.backoffMin = 20ms;
    o.backoffMax = 100ms;
    o.pingInterval = 50ms;
    // Long enough for a loaded test machine; the stall test sets its own.
    o.replyTimeout = 2000ms;
    o.connectTimeout = 2000ms;
    return o;
  }

  Result<RedisReply> call(RedisClient& client, std::vector<std::string> args) {
    return commandReply(ioc_, client, std::move(args));
  }

  // Handlers run only while this context is run, which the tests do through runUntil; between
  // those calls a client's state stands still. As a fixture member it also outlives the clients
  // declared in the test bodies.
  boost::asio::io_context ioc_;
};

TEST_F(RedisClientTest, CommandsWithPasswordAndDatabase) {
  auto redis = RedisServerProcess::start("pa ss@word");
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  auto o = options(*redis);
  // Set raw on the parsed options, with its space and @, so no URL escaping is involved in what
  // the client sends.
  o.url.password = "pa ss@word";
  o.url.db = 3;
  RedisClient client(ioc_, o);
  client.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }));
  // The length is given because a plain literal would end at the NUL. Reading back all three bytes
  // shows that arguments and replies are carried by length, not as C strings.
  auto set = call(client, {"SET", "k", std::string("a\0b", 3)});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->text, "OK");
  auto get = call(client, {"GET", "k"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->text, std::string("a\0b", 3));
  EXPECT_EQ(redis->query("SELECT 3"), "OK");  // the key went to database 3
  // The stored value is no number, so Redis answers with an error reply. It must arrive as a
  // failed Result with Redis's own text, and the connection must stay usable for the EVAL that
  // follows.
  auto bad = call(client, {"INCR", "k"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not an integer"), std::string::npos);
  // The Lua table comes back as an array holding an integer, a string and a nested array, which
  // exercises the recursive part of the reply parser. The trailing "0" says that the script takes
  // no keys.
  auto list = call(client, {"EVAL", "return {1, 'two', {3}}", "0"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->elements.size(), 3u);
  EXPECT_EQ(list->elements[1].text, "two");
  EXPECT_EQ(list->elements[2].elements[0].integer, 3);
}

TEST_F(RedisClientTest, WrongPasswordKeepsTryingWithoutLoggingIt) {
  auto redis = RedisServerProcess::start("right");
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  auto o = options(*redis);
  o.url.password = "wrong-one";
  RedisClient client(ioc_, o);
  client.start();
  // The second failure shows that a refused password does not stop the retries.
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.stats().failures >= 2; }));
  EXPECT_FALSE(client.ready());
  EXPECT_NE(client.lastError().find("AUTH"), std::string::npos) << client.lastError();
  EXPECT_EQ(client.lastError().find("wrong-one"), std::string::npos);
}

TEST_F(RedisClientTest, ReconnectsAfterRedisComesBack) {
  auto redis = RedisServerProcess::start();
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  // Records each change of readiness. The list compared at the end is exactly up, down, up, so the
  // failed attempts in between must not report "down" again.
  std::vector<bool> changes;
  RedisClient client(ioc_, options(*redis));
  client.onReadyChange([&](bool up) { changes.push_back(up); });
  client.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }));

  redis->kill();
  // The client may not have noticed the kill yet, so only failure is checked here and not its
  // text. What counts is that the callback is called at all, since call() waits for it.
  auto down = call(client, {"PING"});
  EXPECT_FALSE(down);
  ASSERT_TRUE(runUntil(ioc_, [&] { return !client.ready(); }));
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.stats().failures >= 3; }));  // keeps trying
  // By now the client knows it is down, so a command is refused at once instead of being held for
  // the next connection.
  auto refused = call(client, {"PING"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not connected"), std::string::npos);

  ASSERT_TRUE(redis->restart());
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }));
  auto up = call(client, {"PING"});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->text, "PONG");
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(RedisClientTest, StalledRedisIsDroppedAndRejoined) {
  auto redis = RedisServerProcess::start();
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  auto o = options(*redis);
  // The server sleeps 1.5 s, so its reply would come about a second after this limit. Redis runs
  // commands one at a time, so pings sent meanwhile get no answer either.
  o.replyTimeout = 500ms;
  RedisClient client(ioc_, o);
  client.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }));
  // DEBUG SLEEP holds the server longer than the reply timeout.
  std::optional<Result<RedisReply>> slept;
  client.command({"DEBUG", "SLEEP", "1.5"}, [&](Result<RedisReply> r) { slept = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return slept.has_value(); }));
  ASSERT_FALSE(*slept);
  // The waiting command gets only the general message; the cause, the missed reply time, is kept
  // in lastError().
  EXPECT_EQ(slept->error().message(), "redis connection lost");
  EXPECT_NE(client.lastError().find("no reply within"), std::string::npos) << client.lastError();
  // Redis may still be asleep when the client tries again, so early attempts can fail too; the
  // wait covers them.
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }));
  EXPECT_TRUE(call(client, {"PING"}));
}

TEST_F(RedisClientTest, BusyRedisThatAnswersIsKept) {
  auto redis = RedisServerProcess::start();
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  auto o = options(*redis);
  // This must lie between the longest silence, 2 s, and the second command's total wait of about
  // 3.5 s. Above 3.5 s the test would also pass if the timeout were counted from each command's
  // sending.
  o.replyTimeout = 3000ms;
  RedisClient client(ioc_, o);
  client.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }));
  // Two slow commands, the second sent while the first runs (late enough
  // that Redis has surely read the first alone): its reply comes some 3.5 s
  // after it was sent, past the timeout, but 2 s after the first reply, so
  // the connection was never silent that long.
  std::vector<Result<RedisReply>> replies;
  auto collect = [&](Result<RedisReply> r) { replies.push_back(std::move(r)); };
  client.command({"DEBUG", "SLEEP", "2.0"}, collect);
  boost::asio::steady_timer later(ioc_, 500ms);
  later.async_wait([&](boost::system::error_code) {
    client.command({"DEBUG", "SLEEP", "2.0"}, collect);
  });
  ASSERT_TRUE(runUntil(ioc_, [&] { return replies.size() == 2; }));
  for (const auto& r : replies) EXPECT_TRUE(r) << r.error().message();
  // Two good replies alone would not rule out a reconnect; zero failures shows that the first
  // connection was kept throughout.
  EXPECT_EQ(client.stats().failures, 0u) << client.lastError();
}

TEST_F(RedisClientTest, SubscriberGetsMessagesAgainAfterRestart) {
  auto redis = RedisServerProcess::start();
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  std::vector<std::string> got;
  RedisClient sub(ioc_, options(*redis));
  // Subscribed once, before start, and not again in this test. The message after the restart can
  // only arrive if the client renews the subscription itself.
  sub.subscribe("ch", [&](std::string_view m) { got.emplace_back(m); });
  sub.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return sub.ready(); }));
  // PUBLISH answers with the number of receivers, so "1" shows that the subscription is already in
  // place when ready() turns true.
  EXPECT_EQ(redis->query("PUBLISH ch one"), "1");
  ASSERT_TRUE(runUntil(ioc_, [&] { return got.size() == 1; }));

  ASSERT_TRUE(redis->restart());
  // Wait for "down" first: ready() can still be true from the old connection until the context
  // runs and the client sees the loss. Without this step the next wait could pass too early and
  // the message be lost.
  ASSERT_TRUE(runUntil(ioc_, [&] { return !sub.ready(); }));
  ASSERT_TRUE(runUntil(ioc_, [&] { return sub.ready(); }));
  EXPECT_EQ(redis->query("PUBLISH ch two"), "1");
  ASSERT_TRUE(runUntil(ioc_, [&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

// A Redis stopped by SIGSTOP keeps every connection up and answers
// nothing: both kinds of link must notice, a subscribed one as well as one
// that sends commands, and come back once it runs again.
TEST_F(RedisClientTest, FrozenRedisDropsBothKindsOfLinkUntilItRunsAgain) {
  auto redis = RedisServerProcess::start();
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  auto o = options(*redis);
  o.replyTimeout = 500ms;
  o.connectTimeout = 500ms;
  RedisClient commands(ioc_, o);
  std::vector<std::string> got;
  RedisClient sub(ioc_, o);
  sub.subscribe("ch", [&](std::string_view m) { got.emplace_back(m); });
  commands.start();
  sub.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return commands.ready() && sub.ready(); }));
  // Both stay up while Redis runs, however long the test waits.
  runUntil(ioc_, [] { return false; }, 1500ms);
  EXPECT_TRUE(commands.ready() && sub.ready());
  EXPECT_EQ(sub.stats().failures, 0u) << sub.lastError();

  redis->freeze();
  ASSERT_TRUE(runUntil(ioc_, [&] { return !commands.ready() && !sub.ready(); }));
  EXPECT_NE(sub.lastError().find("no reply within"), std::string::npos) << sub.lastError();
  ASSERT_TRUE(runUntil(ioc_, [&] { return sub.stats().failures >= 3; }));  // still frozen
  EXPECT_FALSE(sub.ready());

  redis->thaw();
  ASSERT_TRUE(runUntil(ioc_, [&] { return commands.ready() && sub.ready(); }));
  EXPECT_EQ(redis->query("PUBLISH ch after"), "1");
  ASSERT_TRUE(runUntil(ioc_, [&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], "after");
}

TEST_F(RedisClientTest, NothingListening) {
  auto redis = RedisServerProcess::start();
  ASSERT_TRUE(redis) << "no redis-server (see the line above)";
  auto o = options(*redis);
  // The options are taken before the kill, so the client aims at a port that was just in use and
  // now has no listener.
  redis->kill();
  RedisClient client(ioc_, o);
  client.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.stats().failures >= 2; }));
  EXPECT_NE(client.lastError().find("refused"), std::string::npos) << client.lastError();
}

}  // namespace

namespace {

// Two instances sharing one Redis: each with its command connection, its
// bus (whose messages it records) and its store.
struct Instance {
  Instance(boost::asio::io_context& ioc, const RedisClientOptions& o, std::string id,
           StoreLimits limits)
      : commands(ioc, o),
        bus(ioc, o, commands, id, [this](std::string_view m) { heard.push_back(json::parse(m)); }),
        store(commands, limits, id) {
    commands.start();
    bus.start();
  }
  RedisClient commands;
  InstanceBus bus;
  RedisSessionStore store;
  std::vector<json> heard;
};

class SessionStoreTest : public RedisClientTest {
 protected:
  void SetUp() override {
    redis_ = RedisServerProcess::start();
    ASSERT_TRUE(redis_) << "no redis-server (see the line above)";
  }

  // Held by pointer because the bus callback captures the Instance's this, so the object must not
  // move.
  std::unique_ptr<Instance> instance(std::string id, StoreLimits limits = {}) {
    auto i = std::make_unique<Instance>(ioc_, options(*redis_), std::move(id), limits);
    // Both connections must be up before a test goes on: Redis pub/sub keeps nothing for late
    // subscribers, so an event published before the bus is ready would be missed.
    EXPECT_TRUE(runUntil(ioc_, [&] { return i->commands.ready() && i->bus.ready(); }));
    return i;
  }

  // Lets `d` pass with the connections served meanwhile: a test thread
  // that slept would leave their replies unread, and a busy machine's
  // reply timeout would then drop them.
  void idleFor(std::chrono::milliseconds d) {
    runUntil(ioc_, [] { return false; }, d);
  }

  // Runs one store operation to its end.
  template <class T>
  T wait(const std::function<void(SessionStore::Done<T>)>& op) {
    // Callers name T themselves, since it cannot be deduced from a lambda passed as a
    // std::function.
    std::optional<Result<T>> out;
    op([&out](Result<T> r) { out = std::move(r); });
    EXPECT_TRUE(runUntil(ioc_, [&] { return out.has_value(); }));
    // A missing answer and an error both fail the test here and yield T{}. For bool that is false,
    // so an EXPECT_FALSE around the call may pass, but the test is already marked as failed.
    if (!out || !*out) {
      ADD_FAILURE() << (out ? out->error().message() : "no answer");
      return T{};
    }
    return **out;
  }

  // A waiting session opened through `i`.
  std::string open(Instance& i, const std::string& token) {
    EXPECT_EQ(wait<Open>([&](auto done) { i.store.open("192.0.2.1", "192.0.2.1", token, done); }),
              Open::opened);
    return token;
  }

  using Open = SessionStore::Open;
  using Join = SessionStore::Join;
  using State = SessionStore::Check::State;

  std::unique_ptr<RedisServerProcess> redis_;
};

// Operations reach Redis in the order made, a script's first run included
// (it is sent whole, not retried after a NOSCRIPT behind the later ones);
// the scripts then run by their SHA-1, and again after SCRIPT FLUSH.
TEST_F(SessionStoreTest, ScriptsRunInTheOrderMadeAndByTheirDigest) {
  auto a = instance("A");
  std::string t = open(*a, "tok");
  auto owner = wait<SessionStore::Hello>([&](auto d) { a->store.hello(t, "", "owner", d); });
  std::optional<Result<bool>> left;
  a->store.phoneLeft(t, owner.epoch, [&](Result<bool> r) { left = std::move(r); });
  auto asked = wait<SessionStore::Hello>([&](auto d) { a->store.hello(t, "", "asker", true, d); });
  ASSERT_TRUE(left && *left && **left);
  EXPECT_EQ(asked.outcome, SessionStore::Hello::Outcome::takeover);
  EXPECT_FALSE(asked.takeover.asked);  // the phone had left before

  auto calls = [&](const char* command) {
    auto info = commandReply(ioc_, a->commands, {"INFO", "commandstats"});
    std::string text = info ? info->text : "";
    auto at = text.find(std::string("cmdstat_") + command + ":calls=");
    return at == std::string::npos ? 0 : std::stoll(text.substr(text.find('=', at) + 1));
  };
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store.live(t, d); }));  // sent whole
  long long whole = calls("eval");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait<bool>([&](auto d) { a->store.live(t, d); }));
  EXPECT_EQ(calls("eval"), whole);
  EXPECT_GE(calls("evalsha"), 3);
  ASSERT_TRUE(commandReply(ioc_, a->commands, {"SCRIPT", "FLUSH"}));
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store.live(t, d); }));
  EXPECT_EQ(calls("eval"), whole + 1);
}

// The contract's cases run in session_store_test.cpp, against this store
// and the one in memory; here what only Redis can show. Redis holds no
// token, and every key expires, refused requests' included.
TEST_F(SessionStoreTest, KeysHoldNoTokenAndEveryOneExpires) {
  StoreLimits limits;
  limits.tokensPerMinute = 3;
  auto a = instance("A", limits);
  auto b = instance("B", limits);
  auto opened = [&](Instance& i, const char* address, const char* token) {
    return wait<Open>([&](auto done) { i.store.open(address, address, token, done); }) ==
           Open::opened;
  };
  EXPECT_TRUE(opened(*a, "192.0.2.1", "t1"));
  EXPECT_TRUE(opened(*b, "192.0.2.1", "t2"));
  EXPECT_TRUE(opened(*a, "192.0.2.1", "t3"));
  EXPECT_FALSE(opened(*b, "192.0.2.1", "t4"));
  EXPECT_TRUE(opened(*b, "192.0.2.2", "t5"));
  EXPECT_EQ(redis_->query("KEYS *t1*"), "0");
  EXPECT_EQ(redis_->query({"EVAL",
                           "for _, k in ipairs(redis.call('KEYS', '*')) do "
                           "if redis.call('PTTL', k) < 0 then return k end end return 0",
                           "0"}),
            "0");
}

// An instance that beats lives, with no renewal of its sessions; one that
// died (its connections closed, its beats over) is found by the next beat of
// another after the instance timeout: its sessions end and their phones'
// instances are told. A gap in every instance's beats (Redis away) gives
// them all the timeout again first.
TEST_F(SessionStoreTest, DeadInstanceEndsItsSessionsAndTellsThePhone) {
  StoreLimits limits;
  limits.instanceStale = 1500ms;
  auto a = instance("A", limits);
  auto b = instance("B", limits);
  std::string t = open(*a, "tok");
  auto phone = wait<SessionStore::Hello>([&](auto d) { b->store.hello(t, "", "s", d); });
  auto check = [&] { return wait<SessionStore::Check>([&](auto d) { b->store.check(t, phone.epoch, d); }); };
  auto beat = [&](Instance& i) { return wait<long long>([&](auto d) { i.store.beat(d); }); };
  EXPECT_EQ(beat(*a), 0);
  EXPECT_EQ(wait<Join>([&](auto d) { a->store.joinPresenter(t, d); }), Join::joined);
  EXPECT_TRUE(wait<bool>([&](auto d) { a->store.presenterOpened(t, d); }));
  EXPECT_TRUE(check().presenter);
  // A beats (as does B): the session outlives the timeout, and its hash
  // has no expiry while A holds its presenter.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(beat(*a), 0);
    EXPECT_EQ(beat(*b), 0);
    idleFor(300ms);
  }
  EXPECT_EQ(check().state, State::live);
  EXPECT_EQ(redis_->query({"PTTL", "clicker:s:" + sessionId(t)}), "-1");
  // A dies: B's beats, once the timeout has passed, end its session.
  a.reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  long long ended = 0;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    idleFor(300ms);
    ended = beat(*b);
  }
  EXPECT_EQ(ended, 1);
  auto after = check();
  EXPECT_EQ(after.state, State::ended);
  EXPECT_EQ(after.reason, "presenter-gone");
  ASSERT_TRUE(runUntil(ioc_, [&] { return b->heard.size() == 2; }));
  EXPECT_EQ(b->heard[1]["t"], "ended");
  EXPECT_FALSE(wait<bool>([&](auto d) { b->store.live(t, d); }));
}

TEST_F(SessionStoreTest, BusHealsAfterRedisRestart) {
  auto a = instance("A");
  auto b = instance("B");
  ASSERT_TRUE(redis_->restart());
  // As with the plain subscriber, the loss must be seen first, or the next wait could pass on the
  // old connection.
  ASSERT_TRUE(runUntil(ioc_, [&] { return !a->bus.ready(); }));
  // A needs its bus to hear and B its command connection to publish, so these are the two that are
  // awaited.
  ASSERT_TRUE(runUntil(ioc_, [&] { return a->bus.ready() && b->commands.ready(); }));
  std::optional<Result<long long>> sent;
  // The payload must be valid JSON because the recording callback parses it. The number returned
  // is the count of receivers, here A's renewed subscription alone.
  b->bus.publish("A", "{\"t\":\"x\"}", [&](Result<long long> r) { sent = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return a->heard.size() == 1; }));
  EXPECT_EQ(**sent, 1);
}

}  // namespace
