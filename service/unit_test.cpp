// The parts of the service that need no network.
#include <gtest/gtest.h>

#include <set>

#include "commands.h"
#include "hub.h"
#include "metrics.h"
#include "options.h"
#include "rate_limit.h"
#include "token.h"

using namespace std::chrono_literals;

TEST(Base64url, Rfc4648VectorsWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.in;
}

TEST(Token, IsUnique22CharactersOfBase64url) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto token = randomToken();
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->size(), 22u) << *token;
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_"),
              std::string::npos)
        << *token;
    EXPECT_TRUE(seen.insert(*token).second) << *token;
  }
}

TEST(Token, HashIsShortStableAndHidesTheToken) {
  std::string token = "RFbph2QLZhRZ2e7oGvEzJw";
  std::string hash = tokenHash(token);
  EXPECT_EQ(hash.size(), 8u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash, tokenHash(token));
  EXPECT_NE(hash, tokenHash("RFbph2QLZhRZ2e7oGvEzJx"));
  EXPECT_EQ(tokenHash(""), "e3b0c442");  // SHA-256 of nothing
}

TEST(Token, SecretsEqual) {
  EXPECT_TRUE(secretsEqual("abc", "abc"));
  EXPECT_FALSE(secretsEqual("abc", "abd"));
  EXPECT_FALSE(secretsEqual("abc", "abcd"));
  EXPECT_TRUE(secretsEqual("", ""));
}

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
  EXPECT_FALSE(w.allow(t0 + 1050ms));
  EXPECT_FALSE(w.idle(t0 + 1500ms));
  EXPECT_TRUE(w.idle(t0 + 2000ms));
}

TEST(Commands, OnlyTheFiveNames) {
  for (auto name : {"PlayFromPresentSlide", "PlayFromFirstSlide", "Exit", "SlideNext",
                    "SlidePreviously"}) {
    EXPECT_TRUE(isRelayedCommand(name)) << name;
  }
  for (auto name : {"", "slidenext", "SlideNext ", "ExitPlay", "Exit\n", "F5"}) {
    EXPECT_FALSE(isRelayedCommand(name)) << name;
  }
}

TEST(Options, Parse) {
  struct Case {
    std::vector<std::string_view> args;
    std::string host;
    int port;
    std::string cert, key;
  } cases[] = {
      {{}, "0.0.0.0", 8080, "", ""},
      {{"--listen", "127.0.0.1:9000"}, "127.0.0.1", 9000, "", ""},
      {{"--listen=[::1]:0"}, "::1", 0, "", ""},
      {{"--listen", "localhost:443", "--tls-cert", "c.pem", "--tls-key=k.pem"},
       "localhost", 443, "c.pem", "k.pem"},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->tlsCert, c.cert);
    EXPECT_EQ(o->tlsKey, c.key);
    EXPECT_FALSE(o->help);
  }
  EXPECT_TRUE(parseOptions({"--help"})->help);
}

TEST(Options, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"--port", "1"}, "unknown argument \"--port\""},
      {{"--listen"}, "--listen: missing value"},
      {{"--listen", "8080"}, "--listen: expected ADDRESS:PORT, got \"8080\""},
      {{"--listen", "1.2.3.4:65536"}, "--listen: expected ADDRESS:PORT, got \"1.2.3.4:65536\""},
      {{"--listen", ":80"}, "--listen: expected ADDRESS:PORT, got \":80\""},
      {{"--listen", "[::1]80"}, "--listen: expected [ADDRESS]:PORT, got \"[::1]80\""},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), c.message);
  }
}

TEST(Metrics, PrometheusText) {
  Metrics m;
  m.tokenIssued();
  m.commandRelayed();
  m.commandRelayed();
  m.refused(Refusal::badOrigin);
  std::string text = m.render({.sessionsWaiting = 3, .sessionsPaired = 1, .phones = 2});
  for (auto line : {"# TYPE clicker_sessions gauge\n", "clicker_sessions{state=\"waiting\"} 3\n",
                    "clicker_sessions{state=\"paired\"} 1\n", "clicker_phones 2\n",
                    "clicker_tokens_issued_total 1\n", "clicker_commands_relayed_total 2\n",
                    "clicker_refusals_total{reason=\"bad_origin\"} 1\n",
                    "clicker_refusals_total{reason=\"timeout\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}
