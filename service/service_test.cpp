// The service on loopback, driven by real HTTP and WebSocket clients. Time
// for expiry and rate limits comes from a manual clock; the network time
// limits are made short so that their tests finish quickly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <zlib.h>

#include "commands.h"
#include "listener.h"
#include "page.h"
#include "options.h"
#include "server.h"
#include "phone_scenarios.h"
#include "test_peer.h"
#include "token.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The file as it is in service/page/.
std::string pageSource(const std::string& name) {
  std::ifstream in(std::string(CLICKER_PAGE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `gz` inflated by zlib as one gzip member, or "(not gzip)".
std::string gunzip(const std::string& gz) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "(not gzip)";
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return whole ? out : "(not gzip)";
}

class ServiceTest : public ::testing::Test {
 protected:
  ServerConfig config() {
    ServerConfig c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.clock = &clock_;
    c.requestTimeout = 300ms;
    c.handshakeTimeout = 300ms;
    c.helloTimeout = 300ms;
    c.sweepInterval = 20ms;
    c.threads = 1;
    return c;
  }

  using Pairs = std::vector<std::pair<std::unique_ptr<WsPeer>, std::unique_ptr<WsPeer>>>;

  // Starts the service with `c` made ready for `sessions` sessions from
  // 127.0.0.1, and pairs them: presenter first, then the phone, which is
  // told of its presenter in its welcome, or just after it when the
  // presenter's handshake ended on another thread.
  Pairs startPaired(ServerConfig c, int sessions) {
    c.limits.tokensPerMinute = sessions;
    c.maxConnectionsPerAddress = 2 * sessions + 10;
    start(c);
    Pairs pairs;
    for (int i = 0; i < sessions; ++i) {
      std::string token = newToken();
      auto pr = presenter(token);
      json welcome;
      auto ph = phone(token, &welcome);
      EXPECT_TRUE(pr && ph && welcome["type"] == "welcome") << "session " << i;
      if (!pr || !ph) return {};
      if (welcome["presenter"] != true) {
        EXPECT_EQ(parseMessage(ph->read()), json({{"type", "presenter"}, {"connected", true}}));
      }
      pairs.emplace_back(std::move(pr), std::move(ph));
    }
    return pairs;
  }

  // A session whose presenter does not read (its PC's network stalls) until
  // the test lets it, pinged every `pings` while idle and taken for silent
  // after 300 ms; the phone has had its welcome and its presenter's arrival.
  struct Silent {
    std::unique_ptr<WsPeer> presenter, phone;
    json welcome;
  };
  Silent pairWithSilentPresenter(std::chrono::milliseconds pings) {
    ServerConfig c = config();
    c.presenterPingInterval = pings;
    c.presenterAnswerTimeout = 300ms;
    start(c);
    Silent s;
    std::string token = newToken();
    s.presenter = WsPeer::open(target_, "/ws", {{"Authorization", "Bearer " + token}});
    if (s.presenter) s.phone = phone(token, &s.welcome);
    if (s.phone && s.welcome["presenter"] != true) {
      EXPECT_EQ(parseMessage(s.phone->read())["type"], "presenter");
    }
    return s;
  }

  void start(ServerConfig c) {
    auto server = Server::start(std::move(c));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    target_.port = server_->port();
  }
  void SetUp() override { start(config()); }

  std::string origin() const {
    return (target_.caFile.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
           std::to_string(target_.port);
  }

  // A WebSocket upgrade request as raw bytes, for peers that write their
  // own frames: a phone's (with Origin) or, given `bearer`, a presenter's.
  std::string upgradeRequest(const std::string& path, const std::string& bearer = "") const {
    std::string host = "127.0.0.1:" + std::to_string(target_.port);
    std::string identity = bearer.empty() ? "Origin: " + origin() : "Authorization: Bearer " + bearer;
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + identity +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
  }

  Reply get(std::string_view path, const Headers& headers = {}) {
    return httpRequest(target_, "GET", path, headers);
  }

  std::string newToken() {
    Reply r = get("/token");
    EXPECT_EQ(r.status, 200u) << r.error;
    return parseMessage(r.body).value("id", "");
  }

  // A presenter that reads all the time, as the client does.
  std::unique_ptr<WsPeer> presenter(const std::string& token, Reply* refusal = nullptr) {
    auto p = WsPeer::open(target_, "/ws", {{"Authorization", "Bearer " + token}}, refusal);
    if (p) p->readInBackground();
    return p;
  }

  std::unique_ptr<WsPeer> phoneSocket(const std::string& token, Reply* refusal = nullptr) {
    return WsPeer::open(target_, "/slide/" + token + "/ws", {{"Origin", origin()}}, refusal);
  }

  // A phone that said hello (with `claim`, if given); the service's answer
  // goes to `answer`.
  std::unique_ptr<WsPeer> phone(const std::string& token, json* answer,
                                const std::string& claim = "") {
    auto p = phoneSocket(token);
    if (!p) return nullptr;
    json hello = {{"type", "hello"}};
    if (!claim.empty()) hello["claim"] = claim;
    p->send(hello.dump());
    *answer = parseMessage(p->read());
    return p;
  }

  static std::string command(int id, std::string_view name) {
    return json{{"type", "command"}, {"id", id}, {"name", name}}.dump();
  }

  // The value of one sample in /metrics, or -1 when it is missing.
  long metric(const std::string& sample) {
    std::string text = get("/metrics").body;
    auto at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return std::stol(text.substr(at + sample.size() + 2));
  }

  ManualClock clock_;
  std::unique_ptr<Server> server_;
  Target target_;
};

TEST_F(ServiceTest, TokenIsFresh128BitBase64url) {
  Reply r = get("/token");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  std::string a = parseMessage(r.body).value("id", "");
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{22}"))) << a;
  EXPECT_NE(a, newToken());
}

TEST_F(ServiceTest, PresenterNeedsALiveToken) {
  std::string token = newToken();
  struct Case {
    const char* what;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"no header", {}, 401},
      {"other scheme", {{"Authorization", "Basic " + token}}, 401},
      {"unknown token", {{"Authorization", "Bearer AAAAAAAAAAAAAAAAAAAAAA"}}, 401},
      {"empty token", {{"Authorization", "Bearer "}}, 401},
  };
  for (const auto& c : cases) {
    Reply refusal;
    EXPECT_EQ(WsPeer::open(target_, "/ws", c.headers, &refusal), nullptr) << c.what;
    EXPECT_EQ(refusal.status, c.status) << c.what;
  }
  auto first = presenter(token);
  ASSERT_NE(first, nullptr);
  Reply refusal;
  EXPECT_EQ(presenter(token, &refusal), nullptr);
  EXPECT_EQ(refusal.status, 409u);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"bad_token\"}"), 4);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"presenter_taken\"}"), 1);
  EXPECT_EQ(metric("clicker_sessions{state=\"paired\"}"), 1);
}

TEST_F(ServiceTest, SessionWaitsTenMinutesForItsPresenter) {
  std::string late = newToken();
  clock_.advance(10min - 1s);
  std::string early = newToken();
  EXPECT_EQ(get("/slide/" + late).status, 200u);
  clock_.advance(1s);
  Reply refusal;
  EXPECT_EQ(presenter(late, &refusal), nullptr);
  EXPECT_EQ(refusal.status, 401u);
  Reply page = get("/slide/" + late);
  EXPECT_EQ(page.status, 404u);
  EXPECT_NE(page.body.find("配对链接无效或已过期"), std::string::npos);
  // Once paired, a session does not expire.
  auto p = presenter(early);
  ASSERT_NE(p, nullptr);
  clock_.advance(1h);
  EXPECT_EQ(get("/slide/" + early).status, 200u);
}

TEST_F(ServiceTest, PhonePageAndItsHeaders) {
  std::string token = newToken();
  Reply page = get("/slide/" + token);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");
  EXPECT_NE(page.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("下一页"), std::string::npos);
  // Nothing from elsewhere: every src and href is on this service.
  EXPECT_EQ(page.body.find("http"), std::string::npos);
  for (const char* path : {"/static/phone.js", "/static/phone.css", "/static/commands.js"}) {
    EXPECT_EQ(get(path).status, 200u) << path;
  }
  EXPECT_NE(page.body.find("/static/commands.js"), std::string::npos);
  // The page's list of commands is the hub's.
  std::string commands = get("/static/commands.js").body;
  for (auto name : kRelayedCommands) {
    EXPECT_NE(commands.find("\"" + std::string(name) + "\""), std::string::npos) << name;
  }
  Reply head = httpRequest(target_, "HEAD", "/slide/" + token);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(httpRequest(target_, "HEAD", "/slide/nope").status, 404u);
  EXPECT_EQ(get("/slide/" + token + "/extra").status, 404u);
  EXPECT_EQ(get("/elsewhere").status, 404u);
  EXPECT_EQ(httpRequest(target_, "POST", "/token").status, 405u);
  EXPECT_EQ(get("/healthz").status, 200u);
}

// Every text file goes compressed to a browser that asks, as it is to one
// that does not; the files under /static/ are revalidated by their tags, the
// pages are never stored.
TEST_F(ServiceTest, TextFilesGzippedWhenAskedStaticOnesRevalidated) {
  std::string token = newToken();
  struct File {
    std::string path;
    std::string body;  // as it is on disk
    bool cacheable;
    unsigned status = 200;
  } files[] = {
      {"/static/phone.js", pageSource("phone.js"), true},
      {"/static/phone.css", pageSource("phone.css"), true},
      {"/static/commands.js", commandsScript(), true},
      {"/slide/" + token, pageSource("phone.html"), false},
      {"/", pageSource("front.html"), false},
      {"/slide/AAAAAAAAAAAAAAAAAAAAAA", pageSource("not_found.html"), false, 404},
  };
  const std::string asks = "gzip, deflate, br";
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    ASSERT_GT(f.body.size(), 100u);
    Reply plain = get(f.path);
    Reply gz = get(f.path, {{"Accept-Encoding", asks}});
    EXPECT_EQ(plain.status, f.status);
    EXPECT_EQ(gz.status, f.status);
    EXPECT_EQ(plain.body, f.body);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_EQ(gz.headers["content-encoding"], "gzip");
    EXPECT_EQ(gunzip(gz.body), f.body);
    EXPECT_LT(gz.body.size(), f.body.size());
    EXPECT_EQ(gz.headers["content-length"], std::to_string(gz.body.size()));
    EXPECT_EQ(plain.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(gz.headers["vary"], "Accept-Encoding");
    EXPECT_EQ(gz.headers["content-type"], plain.headers["content-type"]);
    // Refused in so many words, or not named: as it is.
    for (std::string refuses : {"gzip;q=0", "gzip;q=0.000, deflate", "identity", "*;q=0", "br"}) {
      Reply r = get(f.path, {{"Accept-Encoding", refuses}});
      EXPECT_EQ(r.headers.count("content-encoding"), 0u) << refuses;
      EXPECT_EQ(r.body, f.body) << refuses;
    }
    Reply head = httpRequest(target_, "HEAD", f.path, {{"Accept-Encoding", asks}});
    EXPECT_EQ(head.headers["content-length"], std::to_string(gz.body.size()));

    if (!f.cacheable) {
      EXPECT_EQ(plain.headers["cache-control"], "no-store");
      EXPECT_EQ(gz.headers["cache-control"], "no-store");
      EXPECT_EQ(plain.headers.count("etag"), 0u);
      // Nothing to revalidate: a page always comes whole.
      Reply again = get(f.path, {{"If-None-Match", "*"}});
      EXPECT_EQ(again.status, f.status);
      EXPECT_EQ(again.body, f.body);
      continue;
    }
    EXPECT_EQ(plain.headers["cache-control"], "no-cache");
    EXPECT_EQ(gz.headers["cache-control"], "no-cache");
    const std::string tag = plain.headers["etag"];
    const std::string gzTag = gz.headers["etag"];
    EXPECT_TRUE(std::regex_match(tag, std::regex("\"[A-Za-z0-9_-]{16}\""))) << tag;
    EXPECT_NE(tag, gzTag) << "each form has its own tag";
    EXPECT_EQ(get(f.path).headers["etag"], tag) << "the same body, the same tag";
    struct Revalidation {
      std::string ifNoneMatch;
      Headers more;
      unsigned status;
    } revalidations[] = {
        {tag, {}, 304},
        {gzTag, {{"Accept-Encoding", asks}}, 304},
        {"W/" + tag, {}, 304},
        {"\"other\", " + gzTag, {}, 304},
        {"*", {}, 304},
        {"\"other\"", {}, 200},
        {tag.substr(0, tag.size() - 2) + "\"", {}, 200},
    };
    for (const auto& r : revalidations) {
      SCOPED_TRACE("If-None-Match: " + r.ifNoneMatch);
      Headers headers = r.more;
      headers.emplace_back("If-None-Match", r.ifNoneMatch);
      Reply reply = get(f.path, headers);
      EXPECT_EQ(reply.status, r.status);
      if (r.status == 304) {
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.headers.count("content-length"), 0u);
        EXPECT_EQ(reply.headers.count("content-encoding"), 0u);
        EXPECT_EQ(reply.headers["etag"], r.more.empty() ? tag : gzTag);
        EXPECT_EQ(reply.headers["cache-control"], "no-cache");
        EXPECT_EQ(reply.headers["vary"], "Accept-Encoding");
      } else {
        EXPECT_EQ(reply.body, f.body);
      }
    }
  }

  // The video is compressed already: never gzip, but revalidated alike.
  Reply video = get("/static/keep-awake.webm", {{"Accept-Encoding", asks}});
  EXPECT_EQ(video.status, 200u);
  EXPECT_EQ(video.body, pageSource("keep-awake.webm"));
  EXPECT_EQ(video.headers.count("content-encoding"), 0u);
  EXPECT_EQ(video.headers.count("vary"), 0u);
  EXPECT_EQ(video.headers["cache-control"], "no-cache");
  EXPECT_EQ(get("/static/keep-awake.webm", {{"If-None-Match", video.headers["etag"]}}).status, 304u);
  // Other answers stay as they were.
  Reply health = get("/healthz", {{"Accept-Encoding", asks}, {"If-None-Match", "*"}});
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.headers["cache-control"], "no-store");
  EXPECT_EQ(health.headers.count("vary"), 0u);
}

TEST_F(ServiceTest, PhoneSocketChecksSessionAndOrigin) {
  std::string token = newToken();
  struct Case {
    const char* what;
    std::string path;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"unknown token", "/slide/AAAAAAAAAAAAAAAAAAAAAA/ws", {{"Origin", origin()}}, 404},
      {"no origin", "/slide/" + token + "/ws", {}, 403},
      {"other origin", "/slide/" + token + "/ws", {{"Origin", "http://evil.example"}}, 403},
      {"other port", "/slide/" + token + "/ws", {{"Origin", "http://127.0.0.1:1"}}, 403},
  };
  for (const auto& c : cases) {
    Reply refusal;
    EXPECT_EQ(WsPeer::open(target_, c.path, c.headers, &refusal), nullptr) << c.what;
    EXPECT_EQ(refusal.status, c.status) << c.what;
  }
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"bad_origin\"}"), 3);
}

TEST_F(ServiceTest, FirstPhoneClaimsTheSession) {
  std::string token = newToken();
  json welcome;
  auto owner = phone(token, &welcome);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(welcome["type"], "welcome");
  EXPECT_EQ(welcome["presenter"], false);
  std::string claim = welcome.value("claim", "");
  EXPECT_TRUE(std::regex_match(claim, std::regex("[A-Za-z0-9_-]{22}")));

  for (std::string wrong : {"", "AAAAAAAAAAAAAAAAAAAAAA"}) {
    json answer;
    auto other = phone(token, &answer, wrong);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(answer["type"], "refused");
    EXPECT_EQ(answer["reason"], "claimed");
    EXPECT_EQ(other->read(), std::nullopt);
    EXPECT_EQ(other->closeCode(), 4001);
  }

  // The owner loses its network and comes back with its claim.
  owner->drop();
  json again;
  auto back = phone(token, &again, claim);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(again["type"], "welcome");
  EXPECT_EQ(again["claim"], claim);

  // A second connection with the claim replaces the first.
  json third;
  auto newer = phone(token, &third, claim);
  EXPECT_EQ(third["type"], "welcome");
  EXPECT_EQ(back->read(), std::nullopt);
  EXPECT_EQ(back->closeCode(), 4002);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"phone_claimed\"}"), 2);
  EXPECT_EQ(metric("clicker_phones"), 1);
}

// A phone without the claim may ask to take over. The controlling phone is
// asked; control moves when it allows it, or once it has been silent for the
// grace period (a minute); a denial ends the request.
TEST_F(ServiceTest, TakeoverAllowedDeniedOrAfterTheGrace) {
  struct Case {
    const char* name;
    std::optional<json> answer;  // the controlling phone's, or silence for the grace
    bool granted;
  };
  const Case cases[] = {
      {"allowed", json{{"type", "takeover-answer"}, {"allow", true}}, true},
      {"denied", json{{"type", "takeover-answer"}, {"allow", false}}, false},
      {"silent for the grace", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = newToken();
    json welcome;
    auto owner = phone(token, &welcome);
    ASSERT_NE(owner, nullptr);
    std::string claim = welcome.value("claim", "");

    auto asker = phoneSocket(token);
    ASSERT_NE(asker, nullptr);
    asker->send(R"({"type":"hello","takeover":true})");
    EXPECT_EQ(parseMessage(asker->read()),
              json({{"type", "takeover-waiting"}, {"wait", 60000}, {"asked", true}}));
    EXPECT_EQ(parseMessage(owner->read()), json({{"type", "takeover-request"}}));

    if (c.answer) {
      owner->send(c.answer->dump());
    } else {
      clock_.advance(1min);
      asker->send(R"({"type":"ping"})");
    }
    json first = parseMessage(asker->read());
    if (c.granted) {
      EXPECT_EQ(first["type"], "welcome");
      EXPECT_NE(first.value("claim", claim), claim);
      EXPECT_EQ(parseMessage(owner->read()), json({{"type", "taken-over"}}));
      EXPECT_EQ(owner->read(), std::nullopt);
      EXPECT_EQ(owner->closeCode(), 4002);
      json answer;
      auto old = phone(token, &answer, claim);  // the old claim is dead
      EXPECT_EQ(answer["type"], "refused");
    } else {
      EXPECT_EQ(first, json({{"type", "refused"}, {"reason", "denied"}}));
      EXPECT_EQ(asker->read(), std::nullopt);
      EXPECT_EQ(asker->closeCode(), 4001);
      owner->send(R"({"type":"ping"})");
      EXPECT_EQ(parseMessage(owner->read()), json({{"type", "pong"}}));
    }
  }
}

TEST_F(ServiceTest, RelaysTheFiveNamesInOrderAndAcknowledges) {
  std::string token = newToken();
  json welcome;
  auto ph = phone(token, &welcome);
  ASSERT_NE(ph, nullptr);
  auto pr = presenter(token);
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(parseMessage(ph->read()), json({{"type", "presenter"}, {"connected", true}}));

  const std::vector<std::string> names = {"SlideNext",          "SlidePreviously",
                                          "PlayFromFirstSlide", "PlayFromPresentSlide",
                                          "Exit",               "SlideNext"};
  testing::internal::CaptureStderr();
  // One at a time, as the page sends them: each acknowledged once the PC
  // answered the ping behind it.
  for (std::size_t i = 0; i < names.size(); ++i) {
    ph->send(command(static_cast<int>(i), names[i]));
    EXPECT_EQ(pr->read(), names[i]);
    EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ack"}, {"id", i}}));
  }
  EXPECT_EQ(metric("clicker_commands_relayed_total"), 6);
  EXPECT_EQ(metric("clicker_sessions{state=\"paired\"}"), 1);

  // The log has one line for the presenter's commands, when it leaves.
  pr->drop();
  EXPECT_EQ(parseMessage(ph->read())["type"], "ended");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" presenter_left session=" + tokenHash(token) + " commands=6\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("SlideNext"), std::string::npos) << log;
}

// A PC whose network stalls is sent one command at the most, and its phone
// is told the truth: unconfirmed, not answering, pressed late, back.
TEST_F(ServiceTest, PcThatStopsAnsweringIsSentOneCommandAtTheMost) {
  auto [pr, ph, welcome] = pairWithSilentPresenter(1h);  // no pings but the proofs
  ASSERT_TRUE(pr && ph);
  checkPcThatStopsAnsweringAndComesBack(*pr, *ph);
  EXPECT_EQ(metric("clicker_commands_relayed_total"), 2);
  EXPECT_EQ(metric("clicker_commands_taken_total"), 2);
  EXPECT_EQ(metric("clicker_commands_unconfirmed_total"), 1);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"presenter_busy\"}"), 2);
}

// While idle, the presenter is pinged often enough that a stalled PC is
// known within a few seconds, and the phone is told when it answers again.
TEST_F(ServiceTest, IdlePcThatStopsAnsweringIsToldToThePhone) {
  auto [pr, ph, welcome] = pairWithSilentPresenter(100ms);
  ASSERT_TRUE(pr && ph);
  // Told at once if its hello came after the PC stopped answering.
  if (welcome.value("answering", true)) {
    EXPECT_EQ(parseMessage(ph->read()),
              json({{"type", "presenter"}, {"connected", true}, {"answering", false}}));
  }
  pr->readInBackground();
  EXPECT_EQ(parseMessage(ph->read()), json({{"type", "presenter"}, {"connected", true}, {"answering", true}}));
}

// A tap that reaches the service long after it was made is refused, not
// pressed late: measured by the page's own clock against its quickest message.
TEST_F(ServiceTest, LateTapsAreRefused) {
  std::string token = newToken();
  auto pr = presenter(token);
  ASSERT_NE(pr, nullptr);
  auto ph = phoneSocket(token);
  ASSERT_NE(ph, nullptr);
  checkLateTapsAreRefused(*pr, *ph);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"late_command\"}"), 2);
}

TEST_F(ServiceTest, RefusesOtherNamesAndMessages) {
  std::string token = newToken();
  json welcome;
  auto ph = phone(token, &welcome);
  ASSERT_NE(ph, nullptr);
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(parseMessage(ph->read()),
            json({{"type", "rejected"}, {"id", 1}, {"reason", "no-presenter"}}));

  auto pr = presenter(token);
  ASSERT_NE(pr, nullptr);
  ph->read();  // presenter connected
  for (std::string name : {"slidenext", "Reboot", "SlideNext\n", ""}) {
    ph->send(command(2, name));
    EXPECT_EQ(parseMessage(ph->read()),
              json({{"type", "rejected"}, {"id", 2}, {"reason", "unknown-command"}}))
        << name;
  }
  ph->send(command(3, "Exit"));
  EXPECT_EQ(pr->read(), "Exit");  // nothing else came before it
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"unknown_command\"}"), 4);

  for (std::string bad : {"SlideNext", R"({"type":"command","name":"Exit"})", "[1]"}) {
    json again;
    ph = phone(token, &again, welcome["claim"]);
    ASSERT_EQ(again["type"], "welcome");
    ph->send(bad);
    EXPECT_EQ(ph->read(), std::nullopt) << bad;
    EXPECT_EQ(ph->closeCode(), 1008) << bad;
  }
}

TEST_F(ServiceTest, FirstPhoneMessageMustBeHello) {
  std::string token = newToken();
  auto ph = phoneSocket(token);
  ASSERT_NE(ph, nullptr);
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(ph->read(), std::nullopt);
  EXPECT_EQ(ph->closeCode(), 1008);
}

TEST_F(ServiceTest, PhoneMessagesAreAtMost256Bytes) {
  std::string token = newToken();
  std::string hello = R"({"type":"hello"})";
  auto fits = phoneSocket(token);
  ASSERT_NE(fits, nullptr);
  fits->send(hello + std::string(256 - hello.size(), ' '));
  EXPECT_EQ(parseMessage(fits->read())["type"], "welcome");

  auto tooBig = phoneSocket(token);
  ASSERT_NE(tooBig, nullptr);
  tooBig->send(hello + std::string(257 - hello.size(), ' '));
  EXPECT_EQ(tooBig->read(), std::nullopt);
  EXPECT_EQ(tooBig->closeCode(), 1009);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"message_too_big\"}"), 1);
}

TEST_F(ServiceTest, AtMostTwentyCommandsPerSecond) {
  std::string token = newToken();
  json welcome;
  auto ph = phone(token, &welcome);
  auto pr = presenter(token);
  ASSERT_NE(pr, nullptr);
  ph->read();  // presenter connected
  // Within the rate, a command of the burst is relayed, or refused while
  // the one before is still on its way to the PC (never queued).
  for (int i = 0; i < 25; ++i) ph->send(command(i, "SlideNext"));
  int acks = 0;
  int busy = 0;
  int limited = 0;
  for (int i = 0; i < 25; ++i) {
    json answer = parseMessage(ph->read());
    acks += answer["type"] == "ack";
    busy += answer["reason"] == "busy";
    limited += answer["reason"] == "rate-limited";
  }
  EXPECT_GE(acks, 1);
  EXPECT_EQ(acks + busy, 20);
  EXPECT_EQ(limited, 5);
  clock_.advance(1s);
  ph->send(command(99, "SlidePreviously"));
  EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ack"}, {"id", 99}}));
  for (int i = 0; i < acks; ++i) EXPECT_EQ(pr->read(), "SlideNext");
  EXPECT_EQ(pr->read(), "SlidePreviously");
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"command_rate_limited\"}"), 5);
}

TEST_F(ServiceTest, AtMostSixtyTokensPerMinutePerAddress) {
  ServerConfig c = config();
  c.limits.waitingPerAddress = 1000;
  start(c);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(get("/token").status, 200u) << i;
  Reply refused = get("/token");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.headers["retry-after"], "60");
  clock_.advance(1min);
  EXPECT_EQ(get("/token").status, 200u);
}

// The caps on sessions count across the hub's shards (one per I/O thread),
// whichever shard each session lands in.
TEST_F(ServiceTest, WaitingSessionsPerAddress) {
  ServerConfig c = config();
  c.threads = 4;
  c.limits.waitingPerAddress = 3;
  start(c);
  std::string first = newToken();
  newToken();
  newToken();
  Reply refused = get("/token");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"waiting_cap\"}"), 1);
  Target other = target_;
  other.source = "127.0.0.2";
  EXPECT_EQ(httpRequest(other, "GET", "/token").status, 200u);
  // A session that found its presenter no longer waits, once the service
  // has seen the handshake end (its side may come after the client's).
  auto p = presenter(first);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100 && metric("clicker_sessions{state=\"paired\"}") != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(get("/token").status, 200u);
  EXPECT_EQ(get("/token").status, 429u);
}

TEST_F(ServiceTest, SessionCap) {
  ServerConfig c = config();
  c.threads = 4;
  c.limits.maxSessions = 2;
  start(c);
  newToken();
  std::string second = newToken();
  EXPECT_EQ(get("/token").status, 503u);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"session_cap\"}"), 1);
  auto p = presenter(second);  // a paired session keeps its place
  clock_.advance(10min);       // the other one expires
  EXPECT_EQ(get("/token").status, 200u);
  EXPECT_EQ(get("/token").status, 503u);
}

TEST_F(ServiceTest, PresenterGoneEndsTheSession) {
  std::string token = newToken();
  json welcome;
  auto ph = phone(token, &welcome);
  auto pr = presenter(token);
  ASSERT_NE(pr, nullptr);
  ph->read();  // presenter connected
  pr->drop();
  EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ended"}, {"reason", "presenter-gone"}}));
  EXPECT_EQ(ph->read(), std::nullopt);
  EXPECT_EQ(ph->closeCode(), 4000);
  Reply refusal;
  EXPECT_EQ(presenter(token, &refusal), nullptr);
  EXPECT_EQ(refusal.status, 401u);
  EXPECT_EQ(get("/slide/" + token).status, 404u);
}

// A presenter that breaks the protocol and then neither speaks nor closes:
// its phone is told at once, not when the connection times out.
TEST_F(ServiceTest, PresenterThatBreaksTheProtocolEndsTheSessionAtOnce) {
  ServerConfig c = config();
  c.pingInterval = 60s;
  c.handshakeTimeout = 60s;
  start(c);
  std::string token = newToken();
  json welcome;
  auto ph = phone(token, &welcome);
  ASSERT_EQ(welcome["type"], "welcome");
  auto pr = RawConnection::open(target_.port);
  ASSERT_NE(pr, nullptr);
  ASSERT_TRUE(pr->write(upgradeRequest("/ws", token)));
  EXPECT_EQ(parseMessage(ph->read()), json({{"type", "presenter"}, {"connected", true}}));
  // A frame from a client must be masked: this one is not.
  ASSERT_TRUE(pr->write(std::string{'\x81', '\x02', 'h', 'i'}));
  EXPECT_EQ(parseMessage(ph->read(3s)), json({{"type", "ended"}, {"reason", "presenter-gone"}}));
  EXPECT_EQ(ph->read(3s), std::nullopt);
  EXPECT_EQ(ph->closeCode(), 4000);
}

TEST_F(ServiceTest, ExpiryTellsAWaitingPhone) {
  std::string token = newToken();
  json welcome;
  auto ph = phone(token, &welcome);
  ASSERT_EQ(welcome["type"], "welcome");
  clock_.advance(10min);
  EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ended"}, {"reason", "expired"}}));
  EXPECT_EQ(ph->read(), std::nullopt);
  EXPECT_EQ(ph->closeCode(), 4000);
}

TEST_F(ServiceTest, PresenterIsPinged) {
  ServerConfig c = config();
  c.pingInterval = 100ms;
  start(c);
  auto pr = presenter(newToken());
  ASSERT_NE(pr, nullptr);
  // Nothing is sent, but pings arrive (and are answered) meanwhile; the
  // presenter stays connected because it answers them.
  EXPECT_EQ(pr->read(1500ms), std::nullopt);
  EXPECT_GE(pr->pings(), 2);
  EXPECT_EQ(pr->closeCode(), 0);
}

TEST_F(ServiceTest, PhoneThatSaysNothingIsClosed) {
  auto ph = phoneSocket(newToken());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->read(), std::nullopt);
  EXPECT_EQ(ph->closeCode(), 1008);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"timeout\"}"), 1);
}

TEST_F(ServiceTest, HttpLimits) {
  Reply big = get("/healthz", {{"X-Filler", std::string(9000, 'x')}});
  EXPECT_EQ(big.status, 431u);
  Reply body = httpRequest(target_, "POST", "/token", {}, std::string(2000, 'x'));
  EXPECT_EQ(body.status, 413u);
  RawResult garbage = rawExchange(target_.port, "HELLO WORLD\r\n\r\n");
  EXPECT_TRUE(garbage.received.starts_with("HTTP/1.1 400")) << garbage.received;
  // A request that never completes is cut off.
  RawResult slow = rawExchange(target_.port, "GET /healthz HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.closedByService);
  EXPECT_EQ(slow.received, "");
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"request_too_large\"}"), 2);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"timeout\"}"), 1);
}

TEST_F(ServiceTest, PhoneThatNeverReadsIsDropped) {
  ServerConfig c = config();
  c.sendQueueLimit = 4096;
  c.limits.commandsPerSecond = 1'000'000;  // only the queue stands in the way
  start(c);
  std::string token = newToken();
  auto ph = WsPeer::open(target_, "/slide/" + token + "/ws", {{"Origin", origin()}}, nullptr,
                         /*receiveBuffer=*/4096);
  ASSERT_NE(ph, nullptr);
  ASSERT_TRUE(ph->send(R"({"type":"hello"})"));
  // Each message is answered; none of the answers is read. The kernel's
  // buffers fill first, then the queue, and then the phone is dropped.
  int sent = 0;
  while (sent < 200'000 && ph->send(command(sent, "Unknown"))) ++sent;
  EXPECT_LT(sent, 200'000);
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"slow_peer\"}"), 1);
  EXPECT_EQ(metric("clicker_phones"), 0);
}

TEST_F(ServiceTest, PhoneThatKeepsFloodingIsClosed) {
  // Every message counts against the rate of 20 a second, whatever it holds;
  // the 100th in a row over it closes the phone.
  const struct {
    std::string message;
    std::string answer;  // to each of the first 20, "type" or "reason"
    int rejected;        // answers "rate-limited" after them
  } cases[] = {
      {command(1, "Unknown"), "unknown-command", 99},
      {R"({"type":"ping"})", "pong", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string token = newToken();
    json welcome;
    auto ph = phone(token, &welcome);
    ASSERT_EQ(welcome["type"], "welcome");
    for (int i = 0; i < 130; ++i) ph->send(c.message);
    std::map<std::string, int> answers;
    while (auto answer = ph->read()) {
      json a = parseMessage(answer);
      ++answers[a.value("reason", a.value("type", ""))];
    }
    EXPECT_EQ(answers[c.answer], 20);
    EXPECT_EQ(answers["rate-limited"], c.rejected);
    EXPECT_EQ(ph->closeCode(), 1008);
  }
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"command_rate_limited\"}"), 99 + 1 + 1);
}

TEST_F(ServiceTest, BurstOfRefusalsIsLoggedOnceWithItsCount) {
  std::string token = newToken();
  json welcome;
  auto ph = phone(token, &welcome);
  struct Kind {
    std::string line;  // event and reason
    std::function<void()> refused;
  } kinds[] = {
      {"page_refused reason=unknown_session", [&] { get("/slide/AAAAAAAAAAAAAAAAAAAAAA"); }},
      {"request_refused reason=method_not_allowed",
       [&] { httpRequest(target_, "POST", "/healthz"); }},
      {"request_refused reason=bad_request",
       [&] { rawExchange(target_.port, "NOT HTTP\r\n\r\n"); }},
      {"presenter_refused reason=bad_token", [&] { presenter("AAAAAAAAAAAAAAAAAAAAAA"); }},
      {"command_refused reason=unknown_command",
       [&] {
         ph->send(command(1, "Unknown"));
         ph->read();
       }},
  };
  testing::internal::CaptureStderr();
  for (auto& kind : kinds) {
    for (int i = 0; i < 15; ++i) kind.refused();
  }
  clock_.advance(10s);
  for (auto& kind : kinds) kind.refused();  // after the interval: the count, then this one
  get("/healthz");
  std::string log = testing::internal::GetCapturedStderr();
  for (const auto& kind : kinds) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + kind.line + " ") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u) << kind.line << "\n" << log;
    EXPECT_EQ(lines[0].find("repeated="), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" repeated=14")) << lines[1];
    EXPECT_EQ(lines[2].find("repeated="), std::string::npos) << lines[2];
  }
}

TEST_F(ServiceTest, FrameSentWithTheUpgradeRequestIsRead) {
  std::string token = newToken();
  std::string request = upgradeRequest("/slide/" + token + "/ws");
  // A text frame as a client sends it: masked (here with a zero mask).
  std::string hello = R"({"type":"hello"})";
  std::string frame = {'\x81', static_cast<char>(0x80 | hello.size()), 0, 0, 0, 0};
  frame += hello;
  RawResult r = rawExchange(target_.port, request + frame, 1s);
  EXPECT_TRUE(r.received.starts_with("HTTP/1.1 101")) << r.received;
  EXPECT_NE(r.received.find(R"("type":"welcome")"), std::string::npos) << r.received;
}

// A frame as a client sends it: masked, here with a key that is not zero.
std::string maskedFrame(std::uint8_t first, std::string_view payload) {
  const char key[4] = {'\x11', '\x22', '\x33', '\x44'};
  std::string frame = {static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ key[i % 4];
  return frame;
}

// The service's frames after its answer to an upgrade: opcode and payload.
std::vector<std::pair<int, std::string>> serviceFramesIn(const std::string& received) {
  std::vector<std::pair<int, std::string>> frames;
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return frames;
  for (at += 4; at + 2 <= received.size();) {
    std::size_t size = static_cast<std::uint8_t>(received[at + 1]);
    std::size_t header = 2;
    if (size == 126 && at + 4 <= received.size()) {
      size = static_cast<std::uint8_t>(received[at + 2]) << 8 |
             static_cast<std::uint8_t>(received[at + 3]);
      header = 4;
    }
    if (size > 0xFFFF || at + header + size > received.size()) break;
    frames.emplace_back(received[at] & 0x0F, received.substr(at + header, size));
    at += header + size;
  }
  return frames;
}

// The frames the service sent in `received` against `expected`: by opcode,
// and for a text message its type, for a control frame the start of its
// payload (a close's reason left out).
void expectFrames(const std::string& received, const std::vector<std::pair<int, std::string>>& expected,
                  const std::string& name) {
  auto frames = serviceFramesIn(received);
  ASSERT_EQ(frames.size(), expected.size()) << name << "\n" << received;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, expected[i].first) << name;
    if (frames[i].first == 0x1) {
      EXPECT_EQ(parseMessage(frames[i].second)["type"], expected[i].second) << name;
    } else {
      EXPECT_TRUE(frames[i].second.starts_with(expected[i].second)) << name;
    }
  }
}

// A close frame's payload: its code.
std::string closeWith(std::uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// What a client peer may send beside its messages, and what breaks the
// protocol, each on a phone's WebSocket of raw bytes: the frames that come
// back, and whether the service then ends TCP.
TEST_F(ServiceTest, FramesOfEveryKindAreAnsweredAsTheProtocolSays) {
  const std::string hello = R"({"type":"hello"})";
  struct Case {
    std::string name, frames;
    std::vector<std::pair<int, std::string>> expected;  // close reasons left out
    bool closed;
  } cases[] = {
      {"hello in two fragments, a ping between them",
       maskedFrame(0x01, hello.substr(0, 7)) + maskedFrame(0x89, "are you there") +
           maskedFrame(0x80, hello.substr(7)),
       {{0xA, "are you there"}, {0x1, "welcome"}}, false},
      {"the phone closes", maskedFrame(0x81, hello) + maskedFrame(0x88, closeWith(1000)),
       {{0x1, "welcome"}, {0x8, closeWith(1000)}}, true},
      {"an unmasked frame", std::string{'\x81', '\x02', 'h', 'i'}, {{0x8, closeWith(1002)}}, true},
      {"text that is not UTF-8", maskedFrame(0x81, "\xC0\xAF"), {{0x8, closeWith(1007)}}, true},
  };
  for (const auto& c : cases) {
    RawResult r = rawExchange(target_.port, upgradeRequest("/slide/" + newToken() + "/ws") + c.frames,
                              c.closed ? 3s : 500ms);
    EXPECT_TRUE(r.received.starts_with("HTTP/1.1 101")) << c.name << "\n" << r.received;
    expectFrames(r.received, c.expected, c.name);
    EXPECT_EQ(r.closedByService, c.closed) << c.name;
  }
  // And none of them is left behind.
  for (int i = 0; i < 50 && !server_->drained(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_->drained());
}

// Text that is not UTF-8 is failed (1007) at its first byte that cannot be
// valid: the phone sends only the bytes up to it, and the close comes
// without the rest of the message, or of its frame. A character cut between
// two fragments is no fault, but a message that ends inside one is.
TEST_F(ServiceTest, TextIsFailedAtItsFirstByteThatCannotBeUtf8) {
  const std::string invalid = closeWith(1007);
  const std::string longHello = R"({"type":"hello","pad":")" + std::string(60, 'x') + R"("})";
  struct Case {
    std::string name, sent;
    std::vector<std::pair<int, std::string>> expected;
  } cases[] = {
      {"an invalid byte in the first fragment of three, the other two not sent",
       maskedFrame(0x01, "{\"type\":\"hel\xFF"), {{0x8, invalid}}},
      {"an invalid sequence in the second fragment of three, the third not sent",
       maskedFrame(0x01, "{\"type\":") + maskedFrame(0x00, "\"hello\xE2\x28"), {{0x8, invalid}}},
      {"an invalid byte early in a frame whose rest is not sent",
       (maskedFrame(0x81, "\xC0" + longHello)).substr(0, 6 + 10), {{0x8, invalid}}},
      {"a sequence cut at the message's end",
       maskedFrame(0x01, R"({"type":"hello","x":")") + maskedFrame(0x00, "\"}\xE2") + maskedFrame(0x80, "\x82"),
       {{0x8, invalid}}},
      {"a sequence cut across fragments, then the phone closes",
       maskedFrame(0x01, R"({"type":"hello","name":"T)" "\xC3") + maskedFrame(0x00, "\xA9l\xC3") +
           maskedFrame(0x80, "\xA9" R"(phone"})") + maskedFrame(0x88, closeWith(1000)),
       {{0x1, "welcome"}, {0x8, closeWith(1000)}}},
  };
  for (const auto& c : cases) {
    RawResult r = rawExchange(target_.port, upgradeRequest("/slide/" + newToken() + "/ws") + c.sent, 3s);
    EXPECT_TRUE(r.received.starts_with("HTTP/1.1 101")) << c.name << "\n" << r.received;
    expectFrames(r.received, c.expected, c.name);
    EXPECT_TRUE(r.closedByService) << c.name;
  }
}

// An upgrade whose Sec-WebSocket-Key is not 16 bytes in base64 is refused
// with 400 before it is routed (a presenter's takes no place in its
// session), counted and logged.
TEST_F(ServiceTest, WebSocketKeyMustBeSixteenBytesInBase64) {
  const std::string goodKey = "dGhlIHNhbXBsZSBub25jZQ==";
  auto withKey = [&](std::string request, const std::optional<std::string>& key) {
    const std::string line = "Sec-WebSocket-Key: " + goodKey + "\r\n";
    const std::size_t at = request.find(line);
    EXPECT_NE(at, std::string::npos);
    return request.replace(at, line.size(), key ? "Sec-WebSocket-Key: " + *key + "\r\n" : "");
  };
  const std::string token = newToken();
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string status;
  } cases[] = {
      {"15 bytes", "dGhlIHNhbXBsZSBub25j", "400"},
      {"17 bytes", "dGhlIHNhbXBsZSBub25jZSE=", "400"},
      {"not base64", "dGhlIHNhbXBsZSBub25j*Q==", "400"},
      {"empty", "", "400"},
      {"missing", std::nullopt, "400"},
      {"16 bytes", goodKey, "101"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    for (bool presenter : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (presenter ? ", presenter" : ", phone"));
      if (presenter && c.status == "101") continue;  // below, once the others have been refused
      std::string request =
          presenter ? upgradeRequest("/ws", token) : upgradeRequest("/slide/" + token + "/ws");
      // A refused upgrade is answered and closed at once; the phone let in
      // is closed for saying no hello.
      RawResult r = rawExchange(target_.port, withKey(request, c.key), 3s);
      EXPECT_TRUE(r.received.starts_with("HTTP/1.1 " + c.status + " ")) << r.received;
      EXPECT_TRUE(r.closedByService);
      if (c.status == "400") {
        EXPECT_NE(r.received.find("Sec-WebSocket-Key is not 16 bytes in base64"), std::string::npos)
            << r.received;
      }
    }
  }
  // The presenter refused for its key took no place: the next one, with a
  // proper key, is let in.
  auto pr = presenter(token);
  EXPECT_NE(pr, nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" request_refused reason=bad_websocket_key peer=127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"bad_websocket_key\"}"), 10);
}

// A peer that pings without end and never reads: only its latest ping is
// answered while a pong waits, so the service holds no queue of pongs.
TEST_F(ServiceTest, PeerThatPingsAndNeverReadsFillsNoQueue) {
  auto pr = RawConnection::open(target_.port, "", 4096);
  ASSERT_NE(pr, nullptr);
  ASSERT_TRUE(pr->write(upgradeRequest("/ws", newToken())));
  // Some 2.5 MB of pongs to answer: far more than the kernel's buffers
  // between the two ends hold.
  const std::string ping = maskedFrame(0x89, std::string(125, 'p'));
  const int pings = 20'000;
  std::string burst;
  for (int i = 0; i < pings; ++i) burst += ping;
  ASSERT_TRUE(pr->write(burst));
  std::this_thread::sleep_for(200ms);
  std::size_t pongs = 0;
  for (const auto& frame : serviceFramesIn(pr->readFor(1s))) pongs += frame.first == 0xA;
  EXPECT_GT(pongs, 0u);
  EXPECT_LT(pongs, static_cast<std::size_t>(pings / 2));
}

// A close that waits behind a write the peer does not take: the closing
// handshake still gets no more than the handshake's time, though the peer
// keeps sending.
TEST_F(ServiceTest, CloseStuckBehindAStalledWriteIsCutInTime) {
  ServerConfig c = config();
  c.pingInterval = 60s;  // no ping ends it in this test's time
  start(c);
  auto ph = RawConnection::open(target_.port, "", 4096);
  ASSERT_NE(ph, nullptr);
  ASSERT_TRUE(ph->write(upgradeRequest("/slide/" + newToken() + "/ws")));
  // Pongs owed to the phone, more than the kernel's buffers hold: the
  // service's write stalls. The phone says no hello, so it is closed after
  // --hello-timeout, and the close waits behind that write.
  const std::string ping = maskedFrame(0x89, std::string(125, 'p'));
  std::string burst;
  for (int i = 0; i < 4000; ++i) burst += ping;
  ASSERT_TRUE(ph->write(burst));
  for (int i = 0; i < 50 && !server_->drained(); ++i) {
    ph->write(ping);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(server_->drained());
}

// A phone closed for its first message while its next frame is already
// too long: Beast's close and its read would each wait for the other, and
// the connection would stay open after the phone left.
TEST_F(ServiceTest, PhoneClosedWhileItsNextFrameIsTooLongIsLetGo) {
  std::string token = newToken();
  std::string request = upgradeRequest("/slide/" + token + "/ws");
  // Masked with a zero mask: a binary frame that is no hello, then a text
  // frame of 300 bytes, over the phone's limit.
  std::string notHello = {'\x82', '\x82', 0, 0, 0, 0, 0, 1};
  std::string tooLong = {'\x81', '\xfe', 0x01, 0x2c, 0, 0, 0, 0};
  tooLong += std::string(300, 'x');
  RawResult r = rawExchange(target_.port, request + notHello + tooLong, 1s);
  EXPECT_TRUE(r.received.starts_with("HTTP/1.1 101")) << r.received;
  for (int i = 0; i < 50 && !server_->drained(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_->drained());
}

// The limits as an operator sets them, on the command line.
TEST_F(ServiceTest, LimitsSetByOptions) {
  auto options = parseOptions({"--listen", "127.0.0.1:0", "--max-sessions", "4",
                               "--tokens-per-minute", "3", "--commands-per-second", "2",
                               "--pairing-wait", "2m", "--phone-message-limit", "64",
                               "--request-timeout", "300ms", "--handshake-timeout", "300ms",
                               "--hello-timeout", "300ms", "--sweep-interval", "20ms"});
  ASSERT_TRUE(options) << options.error().message();
  ServerConfig c = options->server;
  c.clock = &clock_;
  start(c);

  std::string paired = newToken();
  std::string waiting = newToken();
  newToken();
  EXPECT_EQ(get("/token").status, 429u);  // the fourth in a minute
  clock_.advance(1min);
  std::string later = newToken();
  EXPECT_EQ(get("/token").status, 503u);  // four sessions open

  auto pr = presenter(paired);
  ASSERT_NE(pr, nullptr);
  json welcome;
  auto ph = phone(paired, &welcome);
  ASSERT_EQ(welcome["type"], "welcome");
  for (int i = 0; i < 3; ++i) ph->send(command(i, "SlideNext"));
  int acks = 0;
  int limited = 0;
  for (int i = 0; i < 3; ++i) {
    json answer = parseMessage(ph->read());
    acks += answer["type"] == "ack";
    limited += answer["reason"] == "rate-limited";
  }
  EXPECT_EQ(acks, 2);
  EXPECT_EQ(limited, 1);

  auto tooBig = phoneSocket(waiting);
  ASSERT_NE(tooBig, nullptr);
  std::string hello = R"({"type":"hello"})";
  tooBig->send(hello + std::string(65 - hello.size(), ' '));
  EXPECT_EQ(tooBig->read(), std::nullopt);
  EXPECT_EQ(tooBig->closeCode(), 1009);

  clock_.advance(1min);  // `waiting` has waited two minutes, `later` one
  Reply refusal;
  EXPECT_EQ(presenter(waiting, &refusal), nullptr);
  EXPECT_EQ(refusal.status, 401u);
  EXPECT_NE(presenter(later), nullptr);
}

// More paired sessions than the cap of 1000 that was once built in.
TEST_F(ServiceTest, HoldsMorePairedSessionsThanTheOldCap) {
  constexpr int sessions = 1001;
  // Each peer here holds a socket and its own event loop's descriptors (at
  // most four), and the service one socket per peer.
  constexpr rlim_t needed = 2 * sessions * 5 + 100;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_max, needed) << "this test needs a descriptor limit of " << needed;
  if (files.rlim_cur < needed) {
    files.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  Pairs pairs = startPaired(config(), sessions);
  ASSERT_EQ(pairs.size(), static_cast<std::size_t>(sessions));
  EXPECT_EQ(metric("clicker_sessions{state=\"paired\"}"), sessions);
  EXPECT_EQ(metric("clicker_phones"), sessions);
  for (std::size_t i : {std::size_t(0), pairs.size() - 1}) {
    auto& [pr, ph] = pairs[i];
    ph->send(command(1, "SlideNext"));
    EXPECT_EQ(pr->read(), "SlideNext");
    EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ack"}, {"id", 1}}));
  }
}

// Sessions spread over four I/O threads, presenters and phones landing on
// different ones: every phone's commands reach its presenter in order and
// are acknowledged in order; sessions end by their presenter leaving or by
// the service stopping, which ends every WebSocket.
TEST_F(ServiceTest, SessionsOverFourThreads) {
  constexpr int sessions = 50;
  ServerConfig c = config();
  c.threads = 4;
  Pairs pairs = startPaired(c, sessions);
  ASSERT_EQ(pairs.size(), static_cast<std::size_t>(sessions));
  // In each round every phone sends its command before any is read, so
  // that the threads relay them at the same time.
  const std::vector<std::string> names = {"SlideNext", "SlidePreviously", "PlayFromFirstSlide",
                                          "PlayFromPresentSlide", "Exit"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (auto& [pr, ph] : pairs) ph->send(command(static_cast<int>(i), names[i]));
    for (int s = 0; s < sessions; ++s) {
      auto& [pr, ph] = pairs[s];
      EXPECT_EQ(pr->read(), names[i]) << "session " << s;
      EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ack"}, {"id", i}})) << "session " << s;
    }
  }
  EXPECT_EQ(metric("clicker_commands_relayed_total"), sessions * 5);
  EXPECT_EQ(metric("clicker_sessions{state=\"paired\"}"), sessions);

  // Half the presenters leave; the others are there when the service stops.
  for (int s = 0; s < sessions; s += 2) pairs[s].first->drop();
  for (int s = 0; s < sessions; ++s) {
    auto& [pr, ph] = pairs[s];
    if (s % 2 == 1) continue;
    EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ended"}, {"reason", "presenter-gone"}}));
    EXPECT_EQ(ph->read(), std::nullopt);
    EXPECT_EQ(ph->closeCode(), 4000);
  }
  server_->beginStop();
  for (int s = 1; s < sessions; s += 2) {
    auto& [pr, ph] = pairs[s];
    EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ended"}, {"reason", "service-stopped"}}));
    EXPECT_EQ(ph->read(), std::nullopt);
    EXPECT_EQ(ph->closeCode(), 4000);
    EXPECT_EQ(pr->read(), std::nullopt);
    EXPECT_EQ(pr->closeCode(), 1001);
  }
  for (int i = 0; i < 500 && !server_->drained(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server_->drained());
}

// Two presenters for one session at the same moment, routed on different
// threads: one of them is let in and holds the place, the other is refused
// (409), and the commands go to the one let in.
TEST_F(ServiceTest, OfTwoPresentersAtOnceOneIsLetIn) {
  constexpr int sessions = 100;
  ServerConfig c = config();
  c.threads = 4;
  c.limits.tokensPerMinute = sessions;
  c.limits.waitingPerAddress = sessions;
  c.maxConnectionsPerAddress = 3 * sessions;
  start(c);
  for (int i = 0; i < sessions; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    std::string token = newToken();
    std::unique_ptr<WsPeer> first, second;
    Reply firstRefused, secondRefused;
    std::thread other([&] { second = presenter(token, &secondRefused); });
    first = presenter(token, &firstRefused);
    other.join();
    ASSERT_TRUE(!first != !second) << "let in: " << !!first << ", " << !!second;
    EXPECT_EQ((first ? secondRefused : firstRefused).status, 409u);
    auto& pr = first ? first : second;
    json welcome;
    auto ph = phone(token, &welcome);
    ASSERT_EQ(welcome["type"], "welcome");
    if (welcome["presenter"] != true) ph->read();  // told once its handshake is done
    ph->send(command(1, "Exit"));
    EXPECT_EQ(pr->read(), "Exit");
    EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ack"}, {"id", 1}}));
  }
  EXPECT_EQ(metric("clicker_refusals_total{reason=\"presenter_taken\"}"), sessions);
}

// Without a number of I/O threads, the service has one per core that it may
// run on: a process held to one core (taskset, a cpuset) gets one thread.
TEST_F(ServiceTest, OneThreadPerCoreItMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  ServerConfig c = config();
  c.threads = 0;
  start(c);
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(server_->threads(), 1u);
  EXPECT_EQ(get("/healthz").status, 200u);
}

// TLS with a certificate for 127.0.0.1 made by the openssl command.
class TlsServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("clicker-tls-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir_);
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    ServerConfig c = config();
    c.tlsCert = (dir_ / "cert.pem").string();
    c.tlsKey = (dir_ / "key.pem").string();
    // Two threads: TLS connections stay on the thread that accepted them,
    // in turn, so the phone and the presenter of the test below are served
    // by different threads and every command and its ack cross between them.
    c.threads = 2;
    start(c);
    target_.caFile = c.tlsCert;
  }

  static inline std::filesystem::path dir_;
};

TEST_F(TlsServiceTest, TokenPageAndCommandsOverTls) {
  std::string token = newToken();
  ASSERT_EQ(token.size(), 22u);
  EXPECT_EQ(get("/slide/" + token).status, 200u);
  json welcome;
  auto ph = phone(token, &welcome);
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(welcome["type"], "welcome");
  auto pr = presenter(token);
  ASSERT_NE(pr, nullptr);
  ph->read();  // presenter connected
  ph->send(command(1, "SlideNext"));
  EXPECT_EQ(pr->read(), "SlideNext");
  EXPECT_EQ(parseMessage(ph->read()), json({{"type", "ack"}, {"id", 1}}));
}

TEST_F(TlsServiceTest, HandshakeThatNeverStartsIsCutOff) {
  RawResult silent = rawExchange(target_.port, "");
  EXPECT_TRUE(silent.closedByService);
  RawResult plainHttp = rawExchange(target_.port, "GET /token HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plainHttp.received.find("\"id\""), std::string::npos);
}

TEST(ServerStart, ReportsWhatFailed) {
  ServerConfig c;
  c.host = "127.0.0.1";
  c.port = 0;
  c.tlsCert = "/nonexistent/cert.pem";
  c.tlsKey = "/nonexistent/key.pem";
  auto server = Server::start(c);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().message().find("/nonexistent/cert.pem"), std::string::npos);

  c = ServerConfig();
  c.host = "127.0.0.1";
  c.port = 0;
  auto first = Server::start(c);
  ASSERT_TRUE(first);
  c.port = (*first)->port();
  auto second = Server::start(c);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
