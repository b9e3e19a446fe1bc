// What each request is answered with, without a network: routes.h with
// the real engine in memory, on an io_context the test runs.
#include "routes.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "memory_engine.h"
#include "metrics.h"
#include "negotiation.h"

namespace http = boost::beast::http;

namespace {

// Each test gets its own engine, clock and counters, and one live session whose token is in
// token_. Nothing runs by itself: callbacks posted to the io_context run only when settle() polls
// it.
class RoutesTest : public ::testing::Test {
 protected:
  // `target` may hold "{t}", which stands for the token of a live session.
  Request request(http::verb method, std::string target,
                  const std::map<std::string, std::string>& headers = {}) {
    // Filled in at the time of the call, so a test that changes token_ must do so before it builds
    // the request.
    target = std::regex_replace(target, std::regex("\\{t\\}"), token_);
    Request req{method, target, 11};
    // The host that the Origin headers in the tables have to name to pass as the same origin.
    req.set(http::field::host, "192.0.2.1:8080");
    for (const auto& [name, value] : headers) {
      req.set(name, std::regex_replace(value, std::regex("\\{t\\}"), token_));
    }
    return req;
  }

  // Hides the function under test, which is therefore called as ::route. The callback writes to a
  // local, which is sound as settle() runs it before this returns.
  Routed route(const Request& req) {
    std::optional<Routed> routed;
    ::route(req, engine_, refusals_, "192.0.2.9", [&routed](Routed&& r) { routed = std::move(r); });
    settle();
    EXPECT_TRUE(routed.has_value());
    // An answer that never came fails the expectation above; the empty Answer lets the test go on
    // without reading an empty optional.
    return routed ? std::move(*routed) : Routed{Answer{}};
  }

  // poll() runs what is ready and does not wait. Once out of work the context counts as stopped
  // and would run nothing more, hence the restart before each round.
  void settle() {
    ioc_.restart();
    ioc_.poll();
  }
  std::string newToken() {
    std::optional<SessionEngine::Opened> opened;
    engine_.openSession("192.0.2.9", [&](SessionEngine::Opened o) { opened = std::move(o); });
    settle();
    // The outer optional tells whether the callback ran, the inner value whether a session was
    // opened. Either failure gives an empty token.
    return opened && *opened ? **opened : std::string();
  }
  bool live(const std::string& token) {
    std::optional<std::expected<bool, Refusal>> answer;
    engine_.sessionLive(token, [&](std::expected<bool, Refusal> a) { answer = a; });
    settle();
    // False also when no answer came or the engine reported an error, so only a true result is
    // proof.
    return answer && *answer && **answer;
  }

  // Members are built in the order of their declaration, and the later ones refer to the earlier:
  // the refusal log to the clock and metrics, the engine to the context, clock and log. Keep that
  // order.
  ManualClock clock_;
  Metrics metrics_;
  RefusalLog refusals_{clock_, metrics_, std::chrono::seconds(10)};
  boost::asio::io_context ioc_;
  MemoryEngine engine_{{&ioc_}, clock_, HubLimits{}, refusals_};
  // Must stay last, as newToken() already uses the engine and the context.
  std::string token_ = newToken();
};

// A complete upgrade, but with neither Origin nor Authorization, so that used alone it shows how a
// missing one is refused.
const std::map<std::string, std::string> kUpgrade = {{"Connection", "Upgrade"},
                                                     {"Upgrade", "websocket"},
                                                     {"Sec-WebSocket-Version", "13"},
                                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

std::map<std::string, std::string> upgradeWith(std::map<std::string, std::string> more) {
  // insert() leaves keys that are already there, so a header given in `more` wins over the one in
  // kUpgrade.
  more.insert(kUpgrade.begin(), kUpgrade.end());
  return more;
}

// The rows share one engine and one session. That works because every presenter's upgrade here is
// refused, so none takes the session's place. Rows that expect `close` are the refused upgrades;
// the plain requests keep their connection, even on a 404 or 405.
TEST_F(RoutesTest, Answers) {
  struct Case {
    http::verb method;
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string body;  // the start of it
    bool close;
    std::string header, value;  // one more header expected, if any
  } cases[] = {
      {http::verb::get, "/healthz", {}, 200, "ok\n", false, "", ""},
      {http::verb::get, "/healthz?x=1", {}, 200, "ok\n", false, "", ""},
      {http::verb::get, "/token", {}, 200, "{\"id\":\"", false, "Content-Type", "application/json"},
      {http::verb::head, "/token", {}, 405, "method not allowed\n", false, "Allow", "GET"},
      {http::verb::post, "/healthz", {}, 405, "method not allowed\n", false, "Allow", "GET, HEAD"},
      {http::verb::get, "/metrics", {}, 200, "# HELP clicker_sessions", false, "Content-Type",
       "text/plain; version=0.0.4; charset=utf-8"},
      {http::verb::get, "/static/phone.js", {}, 200, "", false, "Content-Type",
       "text/javascript; charset=utf-8"},
      {http::verb::get, "/static/keep-awake.webm", {}, 200, "\x1a\x45\xdf\xa3", false,
       "Content-Type", "video/webm"},
      {http::verb::get, "/", {}, 200, "<!doctype html>", false, "Content-Type",
       "text/html; charset=utf-8"},
      {http::verb::get, "/static/other.js", {}, 404, "not found\n", false, "", ""},
      {http::verb::get, "/slide/{t}", {}, 200, "<!doctype html>", false, "Content-Type",
       "text/html; charset=utf-8"},
      {http::verb::get, "/slide/AAAAAAAAAAAAAAAAAAAAAA", {}, 404, "<!doctype html>", false, "", ""},
      {http::verb::get, "/slide/{t}/x", {}, 404, "not found\n", false, "", ""},
      {http::verb::get, "/ws", kUpgrade, 401, "unknown or expired token\n", true,
       "WWW-Authenticate", "Bearer"},
      {http::verb::get, "/ws", upgradeWith({{"Authorization", "Basic {t}"}}), 401, "unknown", true,
       "", ""},
      {http::verb::get, "/slide/AAAAAAAAAAAAAAAAAAAAAA/ws",
       upgradeWith({{"Origin", "http://192.0.2.1:8080"}}), 404, "unknown or expired session\n",
       true, "", ""},
      {http::verb::get, "/slide/{t}/ws", upgradeWith({{"Origin", "http://evil.example"}}), 403,
       "cross-origin request refused\n", true, "", ""},
      {http::verb::get, "/slide/{t}/ws", kUpgrade, 403, "cross-origin", true, "", ""},
      {http::verb::get, "/other/ws", kUpgrade, 404, "not found\n", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    Routed routed = route(request(c.method, c.target, c.headers));
    // An ASSERT, as std::get would throw on an Upgrade.
    ASSERT_TRUE(std::holds_alternative<Answer>(routed));
    const Answer& a = std::get<Answer>(routed);
    EXPECT_EQ(a.response.result_int(), c.status);
    // Compares the start only, since a token or a page is not known in full. An empty string in
    // the table matches any body, as for phone.js.
    EXPECT_TRUE(a.response.body().starts_with(c.body)) << a.response.body().substr(0, 80);
    EXPECT_EQ(a.close, c.close);
    if (!c.header.empty()) {
      EXPECT_EQ(a.response[c.header], c.value);
    }
  }
}

// The variations that must still pass: a query after the path, the scheme in lower case with extra
// spaces around the token, and an https Origin for the same host.
TEST_F(RoutesTest, UpgradesOnlyWhatPassesItsChecks) {
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    Role role;
  } cases[] = {
      {"/ws", upgradeWith({{"Authorization", "Bearer {t}"}}), Role::presenter},
      {"/ws?v=1", upgradeWith({{"Authorization", "bearer  {t} "}}), Role::presenter},
      {"/slide/{t}/ws", upgradeWith({{"Origin", "http://192.0.2.1:8080"}}), Role::phone},
      {"/slide/{t}/ws", upgradeWith({{"Origin", "https://192.0.2.1:8080"}}), Role::phone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    token_ = newToken();  // a presenter's upgrade holds its place
    // Built after the new token is in place, as request() puts token_ into the header. With one
    // token for both presenter rows, the second would be answered 409.
    Routed routed = route(request(http::verb::get, c.target, c.headers));
    ASSERT_TRUE(std::holds_alternative<Upgrade>(routed));
    EXPECT_EQ(std::get<Upgrade>(routed).role, c.role);
    EXPECT_EQ(std::get<Upgrade>(routed).token, token_);
  }
}

// The place that a presenter's upgrade holds is the session's one: a second
// presenter is refused before the first one's WebSocket has taken it, and
// the place outlasts the pairing wait meanwhile.
TEST_F(RoutesTest, PresenterUpgradeHoldsThePlace) {
  // Sends the same token each time, as token_ does not change within this test.
  auto presenter = [this] {
    return route(request(http::verb::get, "/ws", upgradeWith({{"Authorization", "Bearer {t}"}})));
  };
  ASSERT_TRUE(std::holds_alternative<Upgrade>(presenter()));
  // The engine was given the same default limits, so this moves the manual clock by exactly its
  // pairing wait, without any real delay.
  clock_.advance(HubLimits{}.pairingWait);
  Routed second = presenter();
  ASSERT_TRUE(std::holds_alternative<Answer>(second));
  // 409 and not 401: the session is still known and its place is held. Had it expired with the
  // wait, its token would be unknown.
  EXPECT_EQ(std::get<Answer>(second).response.result_int(), 409u);
  EXPECT_TRUE(live(token_));
}

// One request for each kind of refusal, and each counter must be exactly 1, so counting a refusal
// twice fails as well as missing it.
TEST_F(RoutesTest, RefusalsAreCounted) {
  route(request(http::verb::post, "/healthz"));
  route(request(http::verb::get, "/slide/AAAAAAAAAAAAAAAAAAAAAA"));
  // The session is live, so the foreign Origin is the only reason to refuse.
  route(request(http::verb::get, "/slide/{t}/ws", upgradeWith({{"Origin", "http://x"}})));
  // Called directly, since route() is given only requests that could be read.
  refuseUnreadable(Unreadable::headerTooLarge, request(http::verb::get, "/"), refusals_, "p");
  EXPECT_EQ(metrics_.refusals(Refusal::badRequest), 1u);
  EXPECT_EQ(metrics_.refusals(Refusal::unknownSession), 1u);
  EXPECT_EQ(metrics_.refusals(Refusal::badOrigin), 1u);
  EXPECT_EQ(metrics_.refusals(Refusal::requestTooLarge), 1u);
}

// The request passed in plays the part of what was parsed; the status depends on the reason alone.
TEST_F(RoutesTest, UnreadableRequestsCloseTheConnection) {
  struct Case {
    Unreadable why;
    unsigned status;
  } cases[] = {{Unreadable::headerTooLarge, 431},
               {Unreadable::bodyTooLarge, 413},
               {Unreadable::malformed, 400}};
  for (const auto& c : cases) {
    Answer a = refuseUnreadable(c.why, request(http::verb::get, "/"), refusals_, "p");
    EXPECT_EQ(a.response.result_int(), c.status);
    EXPECT_TRUE(a.close);
  }
}

// Takes an answer through both steps, route() and then seal(), once for HEAD and once for GET.
TEST_F(RoutesTest, SealAddsTheCommonHeadersAndKeepsHeadBodiless) {
  Request head = request(http::verb::head, "/healthz");
  Answer a = std::get<Answer>(route(head));
  seal(a.response, head, /*close=*/false);
  // The length of "ok\n", which the GET would send: it has to outlive the clearing of the body.
  EXPECT_EQ(a.response[http::field::content_length], "3");
  EXPECT_EQ(a.response.body(), "");
  // HTTP/1.1 keeps the connection unless told otherwise, and `close` is false here.
  EXPECT_TRUE(a.response.keep_alive());
  EXPECT_EQ(a.response[http::field::cache_control], "no-store");
  EXPECT_EQ(a.response["X-Frame-Options"], "DENY");
  EXPECT_FALSE(a.response["Content-Security-Policy"].empty());

  Request get = request(http::verb::get, "/healthz");
  Answer b = std::get<Answer>(route(get));
  seal(b.response, get, /*close=*/true);
  EXPECT_EQ(b.response.body(), "ok\n");
  // The request would allow keep-alive, but `close` overrules it.
  EXPECT_FALSE(b.response.keep_alive());
}

// What the rows settle: gzip's own entry overrides "*" whatever their order, a refusal wins over a
// second gzip entry, and a quality that is out of range, has more than three decimals or is no
// number counts as a refusal. Parameters other than q are ignored.
TEST(AcceptsGzip, Parse) {
  struct Case {
    std::string header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate,gzip", true},
      {" br ;q=1 , gzip ; q=0.5", true},
      {"gzip;q=1.000", true},
      {"gzip;q=0.001", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0", false},
      {"gzip;Q=0.000", false},
      {"gzip;q=0, *", false},
      {"*;q=0, gzip", true},
      {"gzip, gzip;q=0", false},
      {"*", true},
      {"*;q=0", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzipped", false},
      {"gzip;q=2", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=abc", false},
      {"gzip;level=9", true},
  };
  // The header is printed in quotes, so that an empty one or its spaces show in a failure.
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << "\"" << c.header << "\"";
}

// The comparison is the weak one, so a W/ prefix is ignored, but only in upper case. A comma
// inside quotes does not split a tag, a tag without its closing quote matches nothing, and a
// missing comma between two tags is tolerated.
TEST(NoneMatch, Parse) {
  struct Case {
    std::string header;
    bool match;
  } cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"*", true},
      {" * ", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\"", true},
      {"\"a,b\", \"abc\"", true},
      {"", false},
      {"abc", false},
      {"\"abcd\"", false},
      {"\"ab\"", false},
      {"\"abc", false},
      {"w/\"abc\"", false},
      {"\"x\" \"abc\"", true},
  };
  // The tag sought includes its quotes, which is why a bare abc does not match.
  for (const auto& c : cases) EXPECT_EQ(noneMatch(c.header, "\"abc\""), c.match) << c.header;
}

// "Bearer " and "Bearerabc" are the edges: a scheme with nothing after it, and one without the
// space that ends it. Both give the same empty result as a missing header.
TEST(BearerToken, Parse) {
  struct Case {
    std::string header, token;
  } cases[] = {{"Bearer abc", "abc"},  {"bearer abc", "abc"}, {"BEARER   abc  ", "abc"},
               {"Bearer", ""},         {"Bearer ", ""},       {"Bearerabc", ""},
               {"Basic abc", ""},      {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.token) << c.header;
}

// "/slide/ws" with "/ws" is the case where prefix and suffix overlap on one slash; "/slide//ws"
// has both in full but nothing between them.
TEST(SlideToken, Parse) {
  struct Case {
    std::string path, suffix;
    std::optional<std::string> token;
  } cases[] = {{"/slide/abc", "", "abc"},      {"/slide/abc/ws", "/ws", "abc"},
               {"/slide/", "", std::nullopt},   {"/slide//ws", "/ws", std::nullopt},
               {"/slide/a/b", "", std::nullopt}, {"/slide/abc/ws", "", std::nullopt},
               {"/slide/ws", "/ws", std::nullopt}, {"/slides/abc", "", std::nullopt},
               {"/slide/abc", "/ws", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(slideToken(c.path, c.suffix), c.token) << c.path << " " << c.suffix;
  }
}

TEST(SameOrigin, OriginMustNameTheHost) {
  struct Case {
    std::string origin, host;
    bool same;
  } cases[] = {{"http://h:1", "h:1", true},       {"https://h:1", "h:1", true},
               {"http://H:1", "h:1", true},        {"http://h:2", "h:1", false},
               {"http://h:1.evil", "h:1", false},  {"", "h:1", false},
               {"null", "h:1", false},             {"http://", "", false},
               {"ws://h:1", "h:1", false}};
  for (const auto& c : cases) {
    Request req{http::verb::get, "/", 11};
    // An empty string in the table means that the header is left out, not sent empty.
    if (!c.origin.empty()) req.set(http::field::origin, c.origin);
    if (!c.host.empty()) req.set(http::field::host, c.host);
    EXPECT_EQ(sameOrigin(req), c.same) << c.origin << " " << c.host;
  }
}

// The row ending in "ZR==" is valid although its last digit has a stray bit: Q is 010000 and R is
// 010001, and only the first two bits belong to the key. The 17-byte row has the right 24
// characters and fails on its ending "E=" alone. "-" belongs to the URL form of base64, which is
// not accepted, and "=" may not stand among the first 22.
TEST(WebSocketKey, IsSixteenBytesInBase64) {
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {{"dGhlIHNhbXBsZSBub25jZQ==", true},   {"AAAAAAAAAAAAAAAAAAAAAA==", true},
               {"+/+/+/+/+/+/+/+/+/+/+w==", true},   {"dGhlIHNhbXBsZSBub25jZR==", true},
               {"", false},                          {"dGhlIHNhbXBsZSBub25j", false},       // 15 bytes
               {"dGhlIHNhbXBsZSBub25jZQ=", false},   {"dGhlIHNhbXBsZSBub25jZSE=", false},   // 17 bytes
               {"dGhlIHNhbXBsZSBub25jZQ", false},    {"dGhlIHNhbXBsZSBub25jZQ===", false},
               {"dGhlIHNhbXBsZSBub25j=Q==", false},  {"dGhlIHNhbXBsZSBub25jZ-==", false},
               {"dGhlIHNhbXBsZSBub25jZQ=x", false},  {"dGhlIHNhbXBsZSBub25jZQ== ", false}};
  for (const auto& c : cases) EXPECT_EQ(isWebSocketKey(c.key), c.valid) << c.key;
}

}  // namespace
