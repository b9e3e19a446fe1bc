// The parts of the service that need no network.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "commands.h"
#include "fake_peer.h"
#include "memory_engine.h"
#include "metrics.h"
#include "options.h"
#include "rate_limit.h"
#include "refusal_log.h"
#include "server.h"
#include "token.h"

using namespace std::chrono_literals;

// Inputs of zero to six bytes cover each remainder modulo three, where a padded encoder would add
// one or two "=" signs. The last case reaches the two characters in which base64url differs from
// plain base64: the bytes fb ff bf split into the six-bit values 62, 63, 62, 63, hence "-_-_" and
// not "+/+/".
TEST(Base64url, Rfc4648VectorsWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.in;
}

// 22 is the unpadded base64url length of 16 bytes: five groups of three bytes make 20 characters,
// and the last byte takes two more.
TEST(Token, IsUnique22CharactersOfBase64url) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto token = randomToken();
    // An ASSERT, since the lines below dereference the token, which is only allowed when it holds
    // a value.
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->size(), 22u) << *token;
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_"),
              std::string::npos)
        << *token;
    // insert() reports false in second when the set already holds the token, so a repeat among the
    // thousand fails here.
    EXPECT_TRUE(seen.insert(*token).second) << *token;
  }
}

// WsConnection logs this hash as "session" in place of the token itself. It has to be the same on
// each call, or the log lines of one session could not be matched.
TEST(Token, HashIsShortStableAndHidesTheToken) {
  std::string token = "RFbph2QLZhRZ2e7oGvEzJw";
  std::string hash = tokenHash(token);
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash, tokenHash(token));
  // The two tokens differ only in their last character, w against x, so a hash that left out the
  // end of the text would fail here.
  EXPECT_NE(hash, tokenHash("RFbph2QLZhRZ2e7oGvEzJx"));
  EXPECT_EQ(tokenHash(""), "e3b0c442");  // SHA-256 of nothing
}

TEST(Token, SecretsEqual) {
  EXPECT_TRUE(secretsEqual("abc", "abc"));
  EXPECT_FALSE(secretsEqual("abc", "abd"));
  // One string is the start of the other: a comparison that stopped at the shorter length would
  // call them equal.
  EXPECT_FALSE(secretsEqual("abc", "abcd"));
  EXPECT_TRUE(secretsEqual("", ""));
}

// At most three admissions may lie within any one second. The window moves with each request
// instead of starting anew at fixed times, so an admission frees its place exactly one second
// after it was made, and a refused request takes no place.
TEST(SlidingWindow, AllowsLimitInAnyWindow) {
  ManualClock clock;
  SlidingWindow w(3, 1s);
  auto t0 = clock.now();
  EXPECT_TRUE(w.allow(t0));
  EXPECT_TRUE(w.allow(t0 + 100ms));
  EXPECT_TRUE(w.allow(t0 + 200ms));
  EXPECT_FALSE(w.allow(t0 + 300ms));
  EXPECT_FALSE(w.allow(t0 + 999ms));  // refusals do not count, but the window is full
  EXPECT_TRUE(w.allow(t0 + 1000ms));  // the first one left the window
  // The window now holds the admissions of 100, 200 and 1000 ms, so only one place had come free
  // and it is taken again.
  EXPECT_FALSE(w.allow(t0 + 1050ms));
  // The admission at 1000 ms is still only 500 ms old. At 2000 ms it is exactly one second old and
  // no longer counts, which leaves the window empty and so idle.
  EXPECT_FALSE(w.idle(t0 + 1500ms));
  EXPECT_TRUE(w.idle(t0 + 2000ms));
  for (auto t : {2100ms, 2150ms, 2200ms}) EXPECT_TRUE(w.allow(t0 + t));
  EXPECT_FALSE(w.allow(t0 + 2250ms));
  EXPECT_TRUE(w.allow(t0 + 3100ms));  // the oldest left, the others stay
  // The admissions of 2150, 2200 and 3100 ms fill the window. Had the whole burst been forgotten
  // when its first entry left, this request would pass.
  EXPECT_FALSE(w.allow(t0 + 3120ms));
}

TEST(Commands, OnlyTheFiveNames) {
  for (auto name : {"PlayFromPresentSlide", "PlayFromFirstSlide", "Exit", "SlideNext",
                    "SlidePreviously"}) {
    EXPECT_TRUE(isRelayedCommand(name)) << name;
  }
  // Names must match to the letter: another case, a trailing space or newline, or two names run
  // together are refused, so nothing may trim or fold the input before the comparison.
  for (auto name : {"", "slidenext", "SlideNext ", "ExitPlay", "Exit\n", "F5"}) {
    EXPECT_FALSE(isRelayedCommand(name)) << name;
  }
}

// An IPv4 address is its own group, also when written as an IPv4-mapped IPv6 address. Other IPv6
// addresses are cut to their first four 16-bit parts, so the full and the shortened notation of
// one /64 give the same text. What does not parse as an address comes back unchanged.
TEST(AddressGroup, IPv4AloneIPv6By64) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, group] : cases) EXPECT_EQ(addressGroup(address), group) << address;
}

// The in-memory engine on `threads` io_contexts, which the test runs.
class MemoryEngineTest : public ::testing::Test {
 protected:
  // Each test calls this before anything else, as engine_ is null until then. The number of
  // threads is only the number of io_contexts: no thread is started, and settle() runs them all on
  // the test's own.
  void make(const HubLimits& limits, std::size_t threads) {
    std::vector<boost::asio::io_context*> all;
    for (std::size_t i = 0; i < threads; ++i) {
      // Held by unique_ptr, so the raw pointers collected in all stay valid while iocs_ grows.
      iocs_.push_back(std::make_unique<boost::asio::io_context>());
      all.push_back(iocs_.back().get());
    }
    engine_ = std::make_unique<MemoryEngine>(all, clock_, limits, refusals_);
  }
  // Runs the io_contexts until nothing is left to do now.
  void settle() {
    // Another pass follows as long as the last one ran a handler, because a handler on one
    // io_context may post work to one that was already polled in the same pass.
    for (bool ran = true; ran;) {
      ran = false;
      for (auto& ioc : iocs_) {
        // An io_context that runs out of work is stopped, and poll() on a stopped one returns at
        // once without running anything, so it needs a restart before each poll.
        ioc->restart();
        // poll() stands before the ||, so it is called on each io_context in a pass even when an
        // earlier one had work. It does not wait for timers that are still to expire.
        ran = ioc->poll() > 0 || ran;
      }
    }
  }
  // Turns the engine's callback into a return value. The callback writes to a local variable, so
  // it has to run within settle(); if it did not run at all, the result is internalError.
  SessionEngine::Opened open(const std::string& address) {
    std::optional<SessionEngine::Opened> out;
    engine_->openSession(address, [&](SessionEngine::Opened o) { out = std::move(o); });
    settle();
    return out.value_or(std::unexpected(Refusal::internalError));
  }

  // Time stands still unless a test advances it. The order of the members matters: refusals_ is
  // built from clock_ and metrics_, and engine_ comes last so that it is destroyed before the
  // io_contexts it was given.
  ManualClock clock_;
  Metrics metrics_;
  RefusalLog refusals_{clock_, metrics_, 10s};
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  std::unique_ptr<MemoryEngine> engine_;
};

// The caps on opening sessions hold for the whole engine, however its
// sessions spread over its threads; a cap held by expired sessions is freed
// by them.
TEST_F(MemoryEngineTest, CapsCountAcrossShards) {
  // The numbers make each cap bite alone: the first address fills its 8 places while 4 of the 12
  // are left, and the second address then takes those 4, well below its own cap.
  HubLimits limits;
  limits.maxSessions = 12;
  limits.waitingPerAddress = 8;
  limits.tokensPerMinute = 10;
  make(limits, 4);
  std::set<std::size_t> shards;
  // Gives nullopt when the session was opened and the refusal otherwise, and notes which shard
  // each new session landed on.
  auto opened = [&](const std::string& address) {
    auto token = open(address);
    if (token) shards.insert(engine_->shardOf(*token));
    return token ? std::optional<Refusal>() : token.error();
  };
  for (int i = 0; i < 8; ++i) ASSERT_EQ(opened("192.0.2.1"), std::nullopt) << i;
  EXPECT_EQ(opened("192.0.2.1"), Refusal::waitingCap);
  EXPECT_EQ(opened("192.0.2.1"), Refusal::waitingCap);        // the tenth request this minute
  // The address is over both its limits here, so the answer also fixes the order of the checks:
  // the rate comes before the waiting cap. Requests refused by the waiting cap have used up the
  // rate too: 8 opened and 2 refused make 10.
  EXPECT_EQ(opened("192.0.2.1"), Refusal::tokenRateLimited);  // the eleventh
  for (int i = 0; i < 4; ++i) ASSERT_EQ(opened("192.0.2.2"), std::nullopt) << i;
  EXPECT_EQ(opened("192.0.2.3"), Refusal::sessionCap);
  EXPECT_GT(shards.size(), 1u);  // else this test shows nothing
  auto gauges = [&] {
    std::optional<Metrics::Gauges> g;
    engine_->readMetrics([&](Metrics::Gauges read, std::string) { g = read; });
    settle();
    return g.value_or(Metrics::Gauges{});
  };
  // The sessions lie on more than one shard, so 12 can only come from adding up the shards'
  // figures.
  EXPECT_EQ(gauges().sessionsWaiting, 12u);

  // After exactly pairingWait the sessions count as expired. The 12 old ones must be gone for the
  // next open to pass, and only the new one is then left in the gauge.
  clock_.advance(limits.pairingWait);
  EXPECT_EQ(opened("192.0.2.3"), std::nullopt);
  EXPECT_EQ(gauges().sessionsWaiting, 1u);
  // The engine was given refusals_ and not metrics_, so these counts also show that a refusal
  // passed to the log reaches the metrics.
  EXPECT_EQ(metrics_.refusals(Refusal::sessionCap), 1u);
  EXPECT_EQ(metrics_.refusals(Refusal::waitingCap), 2u);
}

// A presenter whose place was held while the service began to stop is told
// so like the presenters already there (1001), not that its session ended.
TEST_F(MemoryEngineTest, PresenterJoiningWhileStoppingIsToldTheServiceStops) {
  make(HubLimits{}, 2);
  std::string token = open("192.0.2.1").value();
  // Two levels: the outer optional tells whether the callback ran, the inner one holds the
  // refusal, or nothing when the place was granted.
  std::optional<std::optional<Refusal>> reserved;
  engine_->reservePresenter(token, [&](std::optional<Refusal> r) { reserved = r; });
  settle();
  ASSERT_TRUE(reserved.has_value());
  // The message is evaluated only when the assertion fails, and then the inner optional does hold
  // a refusal to dereference.
  ASSERT_EQ(*reserved, std::nullopt) << refusalName(**reserved);
  engine_->shutdown();
  auto presenter = std::make_shared<FakePeer>();
  // Comes after shutdown() but follows the order of a real upgrade, where start() announces the
  // presenter before the handshake. A WsConnection closed that early keeps the close frame queued
  // until the handshake is done, so the code still reaches the client.
  engine_->presenterJoining(token, presenter);
  settle();
  ASSERT_TRUE(presenter->closed());
  EXPECT_EQ(presenter->closed()->code, 1001);
}

// Each case changes a default ServerConfig by hand and compares it with the parsed one, so an
// option that disturbs an unrelated compared field fails as well. Values are accepted both as
// "--name value" and as "--name=value".
TEST(Options, Parse) {
  using std::map, std::string;
  // What each case sets; everything else keeps its default.
  struct Case {
    std::vector<std::string_view> args;
    map<string, string> env;
    std::function<void(ServerConfig&)> expect;
  } cases[] = {
      {{}, {}, [](ServerConfig&) {}},
      {{"--listen", "127.0.0.1:9000"}, {}, [](ServerConfig& c) { c.host = "127.0.0.1", c.port = 9000; }},
      {{"--listen=[::1]:0"}, {}, [](ServerConfig& c) { c.host = "::1", c.port = 0; }},
      {{"--listen", "localhost:443", "--tls-cert", "c.pem", "--tls-key=k.pem"}, {},
       [](ServerConfig& c) { c.host = "localhost", c.port = 443, c.tlsCert = "c.pem", c.tlsKey = "k.pem"; }},
      {{"--max-sessions", "250000", "--tokens-per-minute=5", "--commands-per-second", "3"}, {},
       [](ServerConfig& c) {
         c.limits.maxSessions = 250'000, c.limits.tokensPerMinute = 5, c.limits.commandsPerSecond = 3;
       }},
      {{"--pairing-wait", "90s", "--request-timeout", "500ms", "--handshake-timeout=2s",
        "--hello-timeout", "1m", "--ping-interval", "1h", "--sweep-interval", "250ms"}, {},
       [](ServerConfig& c) {
         c.limits.pairingWait = 90s, c.requestTimeout = 500ms, c.handshakeTimeout = 2s;
         c.helloTimeout = 1min, c.pingInterval = 1h, c.sweepInterval = 250ms;
       }},
      {{"--threads", "4"}, {}, [](ServerConfig& c) { c.threads = 4; }},
      {{"--threads=0"}, {{"CLICKER_SERVICE_THREADS", "3"}}, [](ServerConfig& c) { c.threads = 0; }},
      {{}, {{"CLICKER_SERVICE_THREADS", "3"}}, [](ServerConfig& c) { c.threads = 3; }},
      {{"--header-limit", "16384", "--body-limit", "1", "--phone-message-limit", "512"}, {},
       [](ServerConfig& c) { c.headerLimit = 16384, c.bodyLimit = 1, c.phoneMessageLimit = 512; }},
      {{}, {{"CLICKER_SERVICE_LISTEN", "127.0.0.1:81"}, {"CLICKER_SERVICE_MAX_SESSIONS", "7"},
            {"CLICKER_SERVICE_PAIRING_WAIT", "2m"}, {"CLICKER_SERVICE_TLS_CERT", "c.pem"},
            {"CLICKER_SERVICE_TLS_KEY", "k.pem"}, {"CLICKER_SERVICE", "not an option"}},
       [](ServerConfig& c) {
         // The bare name CLICKER_SERVICE in this case's environment belongs to no option and must
         // change nothing.
         c.host = "127.0.0.1", c.port = 81, c.limits.maxSessions = 7, c.limits.pairingWait = 2min;
         c.tlsCert = "c.pem", c.tlsKey = "k.pem";
       }},
      {{"--redis", "redis://:pw@10.0.0.5:7000/2", "--redis-instance-timeout=5s", "--redis-ack-timeout", "1s"}, {},
       [](ServerConfig& c) {
         // The expected value comes from parseRedisUrl itself, so this case shows that the URL
         // reaches the configuration, not how its parts are read.
         c.redis = *parseRedisUrl("redis://:pw@10.0.0.5:7000/2"), c.redisInstanceTimeout = 5s, c.redisAckTimeout = 1s;
       }},
      {{}, {{"CLICKER_SERVICE_REDIS", "redis://localhost"}, {"CLICKER_SERVICE_REDIS_CHECK_INTERVAL", "1s"}},
       [](ServerConfig& c) { c.redis = *parseRedisUrl("redis://localhost"), c.redisCheckInterval = 1s; }},
      // Through sentinels: the port left out is theirs (26379); password and
      // database are the master's.
      {{"--redis-sentinel", "10.0.0.1:26380,10.0.0.2,[::1]:26381", "--redis-master", "mymaster",
        "--redis-password", "pw", "--redis-db=2"}, {},
       [](ServerConfig& c) {
         // Host and port stay empty and 0 here: with sentinels, the addresses and the master's
         // name stand in the nested RedisSentinels, whose last field is the sentinels' own
         // password.
         c.redis = RedisUrl{"", 0, "pw", 2,
                            RedisSentinels{{{"10.0.0.1", 26380}, {"10.0.0.2", 26379}, {"::1", 26381}},
                                           "mymaster", ""}};
       }},
      {{"--redis-master", "other"},
       {{"CLICKER_SERVICE_REDIS_SENTINEL", "s1:1,s2:2"}, {"CLICKER_SERVICE_REDIS_MASTER", "m"},
        {"CLICKER_SERVICE_REDIS_SENTINEL_PASSWORD", "spw"}},
       [](ServerConfig& c) {
         // Sources are merged option by option: the master's name comes from the command line,
         // while the sentinels and their password still come from the environment. The rule that
         // --redis-master needs sentinels must therefore look at the merged result.
         c.redis = RedisUrl{"", 0, "", 0, RedisSentinels{{{"s1", 1}, {"s2", 2}}, "other", "spw"}};
       }},
      // The command line wins over the environment.
      {{"--max-sessions", "9", "--listen", "127.0.0.1:82"},
       {{"CLICKER_SERVICE_MAX_SESSIONS", "7"}, {"CLICKER_SERVICE_LISTEN", "127.0.0.1:81"},
        {"CLICKER_SERVICE_COMMANDS_PER_SECOND", "4"}},
       [](ServerConfig& c) {
         c.host = "127.0.0.1", c.port = 82, c.limits.maxSessions = 9, c.limits.commandsPerSecond = 4;
       }},
  };
  // Only what is listed here is compared, so a new option needs its field added. The passwords are
  // appended to describe() so that a difference in them counts whatever describe() shows.
  auto fields = [](const ServerConfig& c) {
    return std::tuple(c.host, c.port, c.tlsCert, c.tlsKey, c.limits.maxSessions,
                      c.limits.pairingWait, c.limits.tokensPerMinute, c.limits.commandsPerSecond,
                      c.requestTimeout, c.handshakeTimeout, c.helloTimeout, c.pingInterval,
                      c.sweepInterval, c.headerLimit, c.bodyLimit, c.phoneMessageLimit,
                      c.redis ? c.redis->describe() + " " + c.redis->password + " " +
                                    (c.redis->sentinels ? c.redis->sentinels->password : "")
                              : "",
                      c.redisInstanceTimeout, c.redisPartitionLimit,
                      c.redisCheckInterval, c.redisAckTimeout, c.threads);
  };
  for (const auto& c : cases) {
    // Looks names up in the case's own map, which keeps the variables of the machine running the
    // tests out of the result.
    auto env = [&](const string& name) -> std::optional<string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    auto o = parseOptions(c.args, env);
    ASSERT_TRUE(o) << o.error().message();
    ServerConfig expected;
    c.expect(expected);
    EXPECT_TRUE(fields(o->server) == fields(expected)) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(o->help);
  }
  EXPECT_TRUE(parseOptions({"--help"})->help);
  EXPECT_EQ(ServerConfig().limits.maxSessions, 100'000u);
}

// The messages are compared word for word. Several cases sit one past a bound: port 65536,
// 4294967296 for a 32-bit limit, 1025 threads. Zero is refused for a session count or a duration
// but is within the range given for --threads.
TEST(Options, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"--port", "1"}, "unknown argument \"--port\""},
      {{"listen", "1"}, "unknown argument \"listen\""},
      {{"--listen"}, "--listen: missing value"},
      {{"--listen", "8080"}, "--listen: expected ADDRESS:PORT, got \"8080\""},
      {{"--listen", "1.2.3.4:65536"}, "--listen: expected ADDRESS:PORT, got \"1.2.3.4:65536\""},
      {{"--listen", ":80"}, "--listen: expected ADDRESS:PORT, got \":80\""},
      {{"--listen", "[::1]80"}, "--listen: expected [ADDRESS]:PORT, got \"[::1]80\""},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--max-sessions", "0"}, "--max-sessions: expected a whole number from 1 to 18446744073709551615, got \"0\""},
      {{"--max-sessions=-5"}, "--max-sessions: expected a whole number from 1 to 18446744073709551615, got \"-5\""},
      {{"--tokens-per-minute", "ten"}, "--tokens-per-minute: expected a whole number from 1 to 18446744073709551615, got \"ten\""},
      {{"--header-limit", "4294967296"}, "--header-limit: expected a whole number from 1 to 4294967295, got \"4294967296\""},
      {{"--pairing-wait", "10"}, "--pairing-wait: expected a duration such as 500ms, 10s, 10m or 1h, got \"10\""},
      {{"--ping-interval", "0s"}, "--ping-interval: expected a duration such as 500ms, 10s, 10m or 1h, got \"0s\""},
      {{"--hello-timeout", "1.5s"}, "--hello-timeout: expected a duration such as 500ms, 10s, 10m or 1h, got \"1.5s\""},
      {{"--request-timeout", "10 s"}, "--request-timeout: expected a duration such as 500ms, 10s, 10m or 1h, got \"10 s\""},
      {{"--sweep-interval", "99999999999h"}, "--sweep-interval: expected a duration such as 500ms, 10s, 10m or 1h, got \"99999999999h\""},
      {{"--commands-per-second"}, "--commands-per-second: missing value"},
      {{"--threads", "1025"}, "--threads: expected a whole number from 0 to 1024, got \"1025\""},
      {{"--threads=-1"}, "--threads: expected a whole number from 0 to 1024, got \"-1\""},
      {{"--redis", "http://h:1"}, "--redis: not a redis:// URL (expected redis://[:PASSWORD@]HOST:PORT[/DB])"},
      {{"--redis-sentinel", "h:1"}, "--redis-sentinel needs --redis-master NAME"},
      {{"--redis", "redis://h", "--redis-sentinel", "h:1", "--redis-master", "m"},
       "--redis and --redis-sentinel: give one of them"},
      {{"--redis-master", "m"},
       "--redis-master, --redis-password, --redis-db and --redis-sentinel-password go with "
       "--redis-sentinel (a --redis URL holds its own password and database)"},
      {{"--redis", "redis://h", "--redis-password", "pw"},
       "--redis-master, --redis-password, --redis-db and --redis-sentinel-password go with "
       "--redis-sentinel (a --redis URL holds its own password and database)"},
      {{"--redis-sentinel", "h:1,"}, "--redis-sentinel: no host in \"\" (expected HOST:PORT[,HOST:PORT...])"},
      {{"--redis-sentinel", "h:1,g:0"}, "--redis-sentinel: bad port in \"g:0\" (expected HOST:PORT[,HOST:PORT...])"},
      {{"--redis-db", "x"}, "--redis-db: expected a whole number from 0 to 65536, got \"x\""},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    ASSERT_FALSE(o) << c.message;
    EXPECT_EQ(o.error().message(), c.message);
  }
  // A bad value from the environment is reported under the variable's name, not the option's, so
  // the user is pointed to the place where it was set.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "CLICKER_SERVICE_PAIRING_WAIT") return "soon";
    return std::nullopt;
  };
  auto o = parseOptions({}, env);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(),
            "CLICKER_SERVICE_PAIRING_WAIT: expected a duration such as 500ms, 10s, 10m or 1h, got \"soon\"");
}

// Looks for each piece anywhere in the text, so order and layout may change freely, but a changed
// default has to be changed here too.
TEST(Options, HelpListsEveryOptionWithItsDefault) {
  std::string text = usage();
  for (auto line : {"--listen ADDR:PORT", "(default 0.0.0.0:8080)", "--max-sessions N",
                    "(default 100000)", "--pairing-wait DURATION", "(default 10m)",
                    "--tokens-per-minute N", "(default 60)", "--commands-per-second N",
                    "(default 20)", "--request-timeout DURATION", "--handshake-timeout DURATION",
                    "--hello-timeout DURATION", "(default 10s)", "--ping-interval DURATION",
                    "(default 30s)", "--sweep-interval DURATION", "(default 5s)",
                    "--header-limit BYTES", "(default 8192)", "--body-limit BYTES",
                    "(default 1024)", "--phone-message-limit BYTES", "(default 256)",
                    "--waiting-per-address N", "(default 16)", "--phone-flood-limit N",
                    "--send-queue-limit BYTES", "(default 65536)",
                    "--max-connections-per-address N", "--max-connections N",
                    "--refusal-log-interval DURATION", "--redis URL", "--redis-instance-timeout DURATION",
                    "--redis-sentinel HOST:PORT,...", "--redis-master NAME",
                    "--redis-password PASSWORD", "--redis-db N", "--redis-sentinel-password PASSWORD",
                    "(default 90s)", "--threads N", "CLICKER_SERVICE_MAX_SESSIONS"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The rule behind the variable names: the prefix CLICKER_SERVICE_, then the option's name in
  // capitals with hyphens turned into underscores.
  EXPECT_EQ(environmentName("phone-message-limit"), "CLICKER_SERVICE_PHONE_MESSAGE_LIMIT");
}

// Counters live in the Metrics object and grow by events, while the gauges are handed to render()
// at the moment of reading, as the engine's readMetrics supplies them.
TEST(Metrics, PrometheusText) {
  Metrics m;
  m.tokenIssued();
  m.commandRelayed();
  m.commandRelayed();
  m.refused(Refusal::badOrigin);
  std::string text = m.render({.sessionsWaiting = 3, .sessionsPaired = 1, .phones = 2});
  // The newline ends each value, so 3 is not mistaken for the start of 30. The last line shows
  // that a reason not yet counted is still written out, with 0.
  for (auto line : {"# TYPE clicker_sessions gauge\n", "clicker_sessions{state=\"waiting\"} 3\n",
                    "clicker_sessions{state=\"paired\"} 1\n", "clicker_phones 2\n",
                    "clicker_tokens_issued_total 1\n", "clicker_commands_relayed_total 2\n",
                    "clicker_refusals_total{reason=\"bad_origin\"} 1\n",
                    "clicker_refusals_total{reason=\"timeout\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}
