// The Redis client behind real redis-sentinel processes: it finds the
// master through them and follows a failover, and turns away a server that
// is no longer the master.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "redis_client.h"
#include "redis_url.h"
#include "test_redis_server.h"

using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

class SentinelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = RedisSentinelSet::start();
    ASSERT_TRUE(set_) << "no sentinel set (see the lines above)";
  }

  RedisClientOptions options(std::string sentinels, std::string master) {
    RedisClientOptions o;
    o.url.host.clear();
    o.url.sentinels = RedisSentinels{*parseRedisAddresses(sentinels, 26379), std::move(master), ""};
    o.backoffMin = 20ms;
    o.backoffMax = 500ms;
    o.pingInterval = 100ms;
    o.replyTimeout = 2000ms;
    o.connectTimeout = 1000ms;
    return o;
  }

  Result<RedisReply> call(RedisClient& client, std::vector<std::string> args) {
    return commandReply(ioc_, client, std::move(args));
  }

  std::unique_ptr<RedisSentinelSet> set_;
  boost::asio::io_context ioc_;
};

// The master is killed outright: the sentinels promote the replica, and
// both kinds of link end up on it, with what was written before.
TEST_F(SentinelClientTest, BothLinksFollowAFailover) {
  auto o = options(set_->sentinelList(), set_->masterName());
  RedisClient commands(ioc_, o);
  std::vector<std::string> heard;
  RedisClient listener(ioc_, o);
  listener.subscribe("ch", [&](std::string_view m) { heard.emplace_back(m); });
  commands.start();
  listener.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return commands.ready() && listener.ready(); }));
  EXPECT_EQ(commands.address().port, set_->master().port());
  EXPECT_EQ(listener.address().port, set_->master().port());
  ASSERT_TRUE(call(commands, {"SET", "k", "before"}));
  ASSERT_TRUE(call(commands, {"PUBLISH", "ch", "one"}));
  ASSERT_TRUE(runUntil(ioc_, [&] { return heard.size() == 1; }));
  ASSERT_TRUE(set_->replicaInSync());

  auto killed = steady_clock::now();
  set_->master().kill();
  std::uint16_t promoted = set_->replica().port();
  ASSERT_TRUE(runUntil(
      ioc_,
      [&] {
        return commands.ready() && listener.ready() && commands.address().port == promoted &&
               listener.address().port == promoted;
      },
      30s))
      << commands.lastError() << " / " << listener.lastError();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - killed);
  std::printf("both links on the new master %lld ms after the master was killed\n",
              static_cast<long long>(took.count()));
  RecordProperty("failover_ms", std::to_string(took.count()));

  auto got = call(commands, {"GET", "k"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->text, "before");
  EXPECT_TRUE(call(commands, {"SET", "k", "after"}));  // a master: no READONLY
  ASSERT_TRUE(call(commands, {"PUBLISH", "ch", "two"}));
  ASSERT_TRUE(runUntil(ioc_, [&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));
}

// The announcement of the new master cuts short the pause after a lost
// connection: with a pause of a minute, only +switch-master, heard on a
// sentinel, can bring the link back within the test.
TEST_F(SentinelClientTest, SwitchMasterEndsThePauseAtOnce) {
  auto o = options(set_->sentinelList(), set_->masterName());
  o.backoffMin = 60s;
  o.backoffMax = 60s;
  RedisClient client(ioc_, o);
  client.start();
  ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }, 10s));
  set_->master().kill();
  ASSERT_TRUE(runUntil(ioc_, [&] { return !client.ready(); }));
  ASSERT_TRUE(runUntil(
      ioc_, [&] { return client.ready() && client.address().port == set_->replica().port(); }, 30s))
      << client.lastError();
  EXPECT_TRUE(call(client, {"SET", "k", "v"}));
}

// Sentinels that do not answer, or do not know the name, are passed over
// for the next; with none that knows the master the link stays down and
// says why.
TEST_F(SentinelClientTest, SentinelsAreAskedInTurn) {
  auto nobody = RedisServerProcess::start();  // a port with nothing on it, once killed
  ASSERT_TRUE(nobody);
  std::string dead = "127.0.0.1:" + std::to_string(nobody->port());
  nobody->kill();
  std::string live = "127.0.0.1:" + std::to_string(set_->sentinelPorts()[2]);
  struct Case {
    std::string sentinels, master;
    const char* error;  // null: ready on the master
  } cases[] = {
      {dead + "," + live, set_->masterName(), nullptr},
      {dead + "," + dead + "," + live, set_->masterName(), nullptr},
      {live + "," + dead, "nobody", "knows no master named nobody"},
      {dead, set_->masterName(), "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentinels + " " + c.master);
    RedisClient client(ioc_, options(c.sentinels, c.master));
    client.start();
    if (!c.error) {
      ASSERT_TRUE(runUntil(ioc_, [&] { return client.ready(); }, 10s)) << client.lastError();
      EXPECT_EQ(client.address().port, set_->master().port());
      EXPECT_TRUE(call(client, {"SET", "k", "v"}));
      continue;
    }
    ASSERT_TRUE(runUntil(ioc_, [&] { return client.stats().failures >= 4; }, 10s));
    EXPECT_FALSE(client.ready());
    EXPECT_NE(client.lastError().find(c.error), std::string::npos) << client.lastError();
    EXPECT_NE(client.lastError().find("sentinel"), std::string::npos) << client.lastError();
  }
}

// A master made a replica keeps its connections: the write refused with
// READONLY drops the link, which connects again where it is sent. Here the
// address is fixed (no sentinels): the link comes back to the same server.
TEST(ReadOnlyTest, ReplicaThatRefusesAWriteDropsTheLink) {
  auto master = RedisServerProcess::start();
  ASSERT_TRUE(master) << "no redis-server (see the line above)";
  auto replica =
      RedisServerProcess::start("", {"--replicaof", "127.0.0.1", std::to_string(master->port())});
  ASSERT_TRUE(replica);
  boost::asio::io_context ioc;
  RedisClientOptions o;
  o.url = *parseRedisUrl(replica->url());
  o.backoffMin = 20ms;
  RedisClient client(ioc, o);
  client.start();
  ASSERT_TRUE(runUntil(ioc, [&] { return client.ready(); }));
  std::optional<Result<RedisReply>> write;
  client.command({"SET", "k", "v"}, [&](Result<RedisReply> r) { write = std::move(r); });
  ASSERT_TRUE(runUntil(ioc, [&] { return write.has_value(); }));
  ASSERT_FALSE(*write);
  EXPECT_NE(write->error().message().find("READONLY"), std::string::npos);
  ASSERT_TRUE(runUntil(ioc, [&] { return !client.ready(); }));
  EXPECT_NE(client.lastError().find("READONLY"), std::string::npos) << client.lastError();
  ASSERT_TRUE(runUntil(ioc, [&] { return client.ready(); }));
  EXPECT_EQ(client.stats().connects, 2u);
}

}  // namespace
