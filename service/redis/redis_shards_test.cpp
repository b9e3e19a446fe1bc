// Two instances with four I/O threads each, sharing a real redis-server on
// loopback: each thread is an instance of its own to Redis, the sessions
// spread over them by token, and every command crosses from the phone's
// shard to the presenter's, within one process or between the two.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "redis/redis_shards.h"
#include "server.h"
#include "test_peer.h"
#include "test_redis_server.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

TEST(AddUpShardMetrics, SumsCountersAndTakesTheLeastOfEachLink) {
  std::string head =
      "# HELP clicker_redis_up Whether the Redis connection is ready, by link.\n"
      "# TYPE clicker_redis_up gauge\n";
  struct Case {
    const char* what;
    std::vector<std::string> shards;
    std::string expected;
  };
  const Case cases[] = {
      {"one shard, as it is", {head + "clicker_redis_up{link=\"bus\"} 1\nclicker_redis_errors_total 3\n"},
       head + "clicker_redis_up{link=\"bus\"} 1\nclicker_redis_errors_total 3\n"},
      {"every link up, counters summed",
       {head + "clicker_redis_up{link=\"bus\"} 1\nclicker_redis_errors_total 3\n",
        head + "clicker_redis_up{link=\"bus\"} 1\nclicker_redis_errors_total 4\n"},
       head + "clicker_redis_up{link=\"bus\"} 1\nclicker_redis_errors_total 7\n"},
      {"a link down on one shard is down",
       {head + "clicker_redis_up{link=\"bus\"} 1\nclicker_redis_up{link=\"commands\"} 1\n",
        head + "clicker_redis_up{link=\"bus\"} 0\nclicker_redis_up{link=\"commands\"} 1\n",
        head + "clicker_redis_up{link=\"bus\"} 1\nclicker_redis_up{link=\"commands\"} 1\n"},
       head + "clicker_redis_up{link=\"bus\"} 0\nclicker_redis_up{link=\"commands\"} 1\n"},
      {"no shards", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addUpShardMetrics(c.shards), c.expected) << c.what;
  }
}

class ShardedInstancesTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kThreads = 4;

  void SetUp() override {
    redis_ = RedisServerProcess::start();
    ASSERT_TRUE(redis_);
  }

  void TearDown() override {
    if (!tlsDir_.empty()) std::filesystem::remove_all(tlsDir_);
  }

  ServerConfig config() {
    ServerConfig c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.threads = kThreads;
    c.handshakeTimeout = 5s;
    c.helloTimeout = 5s;
    c.redis = *parseRedisUrl(redis_->url());
    c.redisInstanceTimeout = 2s;
    c.redisCheckInterval = 200ms;
    return c;
  }

  // Over TLS every connection stays on the thread that accepted it, so the
  // shard's calls come from other threads and its answers go back to them.
  void useTls(ServerConfig& c) {
    if (tlsDir_.empty()) {
      tlsDir_ = std::filesystem::temp_directory_path() /
                ("clicker-shards-tls-" + std::to_string(::getpid()));
      std::filesystem::create_directories(tlsDir_);
      std::string command =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
          (tlsDir_ / "key.pem").string() + " -out " + (tlsDir_ / "cert.pem").string() +
          " 2>/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    c.tlsCert = (tlsDir_ / "cert.pem").string();
    c.tlsKey = (tlsDir_ / "key.pem").string();
  }

  // Starts an instance and waits until every shard of it is up.
  Target instance(const ServerConfig& c) {
    auto server = Server::start(c);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return {};
    Target t;
    t.port = (*server)->port();
    t.caFile = c.tlsCert;
    EXPECT_EQ((*server)->threads(), kThreads);
    servers_.push_back(std::move(*server));
    waitFor([&] { return metrics(t).find("clicker_redis_up{link=\"bus\"} 1") != std::string::npos; });
    waitFor([&] { return metrics(t).find("clicker_redis_up{link=\"commands\"} 1") != std::string::npos; });
    return t;
  }

  static std::string metrics(const Target& t) { return httpRequest(t, "GET", "/metrics").body; }

  template <class F>
  static void waitFor(F condition, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "condition not met in time";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  static std::string origin(const Target& t) {
    return (t.caFile.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(t.port);
  }

  static std::string command(int id, std::string_view name) {
    return json{{"type", "command"}, {"id", id}, {"name", name}}.dump();
  }

  struct Session {
    std::unique_ptr<WsPeer> presenter, phone;
    bool phoneOnOther = false;
  };

  // A session opened and presented on `a`, its phone on `b`, welcomed and
  // told of its presenter.
  static Session pair(const Target& a, const Target& b) {
    Session s;
    Reply r = httpRequest(a, "GET", "/token");
    EXPECT_EQ(r.status, 200u) << r.body << r.error;
    std::string token = parseMessage(r.body).value("id", "");
    s.presenter = WsPeer::open(a, "/ws", {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(s.presenter);
    if (!s.presenter) return s;
    s.presenter->readInBackground();
    s.phone = WsPeer::open(b, "/slide/" + token + "/ws", {{"Origin", origin(b)}});
    EXPECT_TRUE(s.phone);
    if (!s.phone) return s;
    s.phone->send(R"({"type":"hello"})");
    json welcome = parseMessage(s.phone->read());
    EXPECT_EQ(welcome.value("type", ""), "welcome") << welcome;
    if (!welcome.value("presenter", false)) {
      EXPECT_EQ(parseMessage(s.phone->read()), (json{{"type", "presenter"}, {"connected", true}}));
    }
    return s;
  }

  // Twelve sessions presented on `a`, their phones on `b` and on `a` in
  // turn: every command is pressed once and acknowledged once, and the
  // sessions lie on several of a's shards. Then `a` stops: every phone is
  // told its session ended.
  void checkSessionsOverShards(const Target& a, const Target& b) {
    // Each shard of each instance beats in Redis under an id of its own.
    waitFor([&] { return redis_->query("ZCARD clicker:h") == std::to_string(2 * kThreads); });
    EXPECT_NE(metrics(a).find("clicker_redis_instances 4\n"), std::string::npos);

    constexpr int kSessions = 12;
    std::vector<Session> sessions;
    for (int i = 0; i < kSessions; ++i) {
      bool other = i % 2 == 0;
      sessions.push_back(pair(a, other ? b : a));
      sessions.back().phoneOnOther = other;
      ASSERT_TRUE(sessions.back().presenter && sessions.back().phone);
    }
    // The places of the presenters are held by more than one of a's shards
    // (one shard for all twelve: odds of 4 in 16 million).
    std::string holders = redis_->query("KEYS clicker:o:*");
    EXPECT_GE(std::stoi(holders), 2) << holders;
    EXPECT_LE(std::stoi(holders), static_cast<int>(kThreads)) << holders;
    std::string shown = metrics(a);
    EXPECT_NE(shown.find("clicker_sessions{state=\"paired\"} 12\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("clicker_phones 6\n"), std::string::npos) << shown;

    // Commands to all sessions at once, then each answered: the next
    // message on either end is the one expected, so none came twice.
    const char* names[] = {"SlideNext", "SlidePreviously", "SlideNext"};
    for (int round = 0; round < 3; ++round) {
      for (Session& s : sessions) s.phone->send(command(round + 1, names[round]));
      for (Session& s : sessions) {
        EXPECT_EQ(s.presenter->read(), names[round]);
        EXPECT_EQ(parseMessage(s.phone->read()), (json{{"type", "ack"}, {"id", round + 1}}));
      }
    }

    servers_[0]->beginStop();
    for (Session& s : sessions) {
      json ended = {{"type", "ended"}, {"reason", s.phoneOnOther ? "presenter-gone" : "service-stopped"}};
      EXPECT_EQ(parseMessage(s.phone->read()), ended);
      EXPECT_FALSE(s.phone->read());
      EXPECT_EQ(s.phone->closeCode(), 4000);
      EXPECT_FALSE(s.presenter->read());
      EXPECT_EQ(s.presenter->closeCode(), 1001);
    }
    waitFor([&] { return servers_[0]->drained(); });
    // What was a's is gone from Redis: no presenter's place is held there.
    waitFor([&] { return redis_->query("KEYS clicker:o:*") == "0"; });
  }

  std::unique_ptr<RedisServerProcess> redis_;
  std::filesystem::path tlsDir_;
  std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(ShardedInstancesTest, SessionsSpreadOverTheShardsOfTwoInstances) {
  Target a = instance(config()), b = instance(config());
  checkSessionsOverShards(a, b);
}

TEST_F(ShardedInstancesTest, SessionsSpreadOverTheShardsOfTwoInstancesOverTls) {
  ServerConfig c = config();
  useTls(c);
  Target a = instance(c), b = instance(c);
  checkSessionsOverShards(a, b);
}

// The cap on presenters counts those of every shard of the instance
// together, and a presenter that leaves gives its place back.
TEST_F(ShardedInstancesTest, SessionCapCountsEveryShard) {
  ServerConfig c = config();
  c.limits.maxSessions = 3;
  Target a = instance(c);
  auto token = [&] { return parseMessage(httpRequest(a, "GET", "/token").body).value("id", ""); };
  std::vector<std::unique_ptr<WsPeer>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(WsPeer::open(a, "/ws", {{"Authorization", "Bearer " + token()}}));
    ASSERT_TRUE(held.back());
  }
  for (int i = 0; i < 8; ++i) {  // on whichever shards their tokens fall
    Reply refusal;
    EXPECT_FALSE(WsPeer::open(a, "/ws", {{"Authorization", "Bearer " + token()}}, &refusal));
    EXPECT_EQ(refusal.status, 503u);
  }
  held.pop_back();
  std::string next = token();
  std::unique_ptr<WsPeer> again;
  waitFor([&] {
    again = WsPeer::open(a, "/ws", {{"Authorization", "Bearer " + next}});
    return again != nullptr;
  });
}

}  // namespace
