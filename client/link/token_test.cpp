/*
 * Tests fetchToken by pointing an HttpClient at a scripted local peer, then checking the token or
 * error text it returns and the requests that reached the peer. A TokenService records request
 * heads from inside the peer's script, so the tests stop the peer before they read that record.
 * Error prefixes tell the stages apart: failing to get a final response gives "Get " and the
 * address, while a refused status or unusable content gives "token ". A body that breaks off
 * midway gives neither.
 */
#include "link/token.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/scripted_peer.h"
#include "testing/support.h"

namespace {

// A pairing service that answers every request on a connection with
// `respond(head)` and keeps the request heads.
struct TokenService {
  // The script captures `this`, so a service must stay at the address where it was built.
  explicit TokenService(std::function<std::string(const std::string&)> respond,
                        std::optional<PeerTLS> tls = std::nullopt)
      : peer(
            [this, respond](PeerConnection& c) {
              // Overwritten by each connection, so after several it holds the offer of the last
              // one.
              alpn = c.alpnOffered;
              while (auto head = c.readHead()) {
                heads.push_back(*head);
                if (!c.send(respond(*head))) return;
              }
            },
            std::move(tls)) {}
  std::vector<std::string> heads;
  std::string alpn;
  // Declared last so that `heads` and `alpn` exist before the script can write to them, and
  // outlive the peer on destruction.
  ScriptedPeer peer;
};

// The request target is what stands between the first two spaces: "GET /r3 HTTP/1.1" has them at 3
// and 7, which gives the three characters "/r3".
std::string target(const std::string& head) {
  size_t a = head.find(' ');
  return head.substr(a + 1, head.find(' ', a + 1) - a - 1);
}

class FetchToken : public testing::Test {
 protected:
  // Held for the whole test, because a proxy named in the environment could divert requests meant
  // for the local peer.
  ScopedEnv env = noProxyVariables();
  // Built anew for each test, so a limit or CA file set in one does not carry over to the next.
  HttpClient client;
};

TEST_F(FetchToken, AsksForATokenAndTrimsIt) {
  // In the raw string \n is a JSON escape, so the decoded id has a space before it and a line feed
  // after it to trim.
  TokenService service([](const std::string&) { return wire::reply(200, R"({"id":" tok-1\n"})"); });
  auto token = fetchToken(client, service.peer.url("http"));
  service.peer.stop();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "tok-1");
  ASSERT_EQ(service.heads.size(), 1u);
  const std::string& head = service.heads[0];
  EXPECT_TRUE(head.starts_with("GET /token HTTP/1.1\r\n")) << head;
  EXPECT_EQ(wire::header(head, "Host"), "127.0.0.1:" + std::to_string(service.peer.port()));
  EXPECT_EQ(wire::header(head, "Accept-Encoding"), "gzip");
  EXPECT_NE(wire::header(head, "User-Agent"), "");
  EXPECT_EQ(wire::header(head, "Authorization"), "");
  EXPECT_EQ(wire::header(head, "Cookie"), "");
}

TEST_F(FetchToken, FormsTheAddressFromTheBaseURL) {
  // Trailing slashes go before "/token" is added, however many there are, but a path prefix stays:
  // "/svc//" becomes "/svc/token".
  struct Case {
    std::string suffix, target;
  } cases[] = {{"", "/token"}, {"/", "/token"}, {"///", "/token"}, {"/svc", "/svc/token"}, {"/svc//", "/svc/token"}};
  for (const Case& c : cases) {
    TokenService service([](const std::string&) { return wire::reply(200, R"({"id":"t"})"); });
    auto token = fetchToken(client, service.peer.url("http") + c.suffix);
    service.peer.stop();
    ASSERT_TRUE(token) << c.suffix << ": " << token.error().message();
    ASSERT_EQ(service.heads.size(), 1u);
    EXPECT_EQ(target(service.heads[0]), c.target) << c.suffix;
  }
}

TEST_F(FetchToken, ReportsEachFailureInItsOwnWords) {
  // The 500 row has a usable id, which shows that the status is judged before the body. An empty
  // 204 passes that check and fails in decoding. An id that is null, absent or blank once trimmed
  // counts as missing; control, direction-changing and zero-width characters are refused, whether
  // they arrive as JSON escapes or, as in the last row, as raw UTF-8.
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {wire::reply(404, "not here"), "token 请求失败，状态码：404"},
      {wire::reply(500, R"({"id":"ignored"})"), "token 请求失败，状态码：500"},
      {wire::reply(302, ""), "token 请求失败，状态码：302"},  // a redirect without a Location
      {wire::reply(204, ""), "token 响应解析失败：unexpected end of JSON input"},
      {wire::reply(200, R"({"id":)"), "token 响应解析失败：unexpected end of JSON input"},
      {wire::reply(200, R"({"id":5})"),
       "token 响应解析失败：json: cannot unmarshal number into field tokenResponse.id of type string"},
      {wire::reply(200, R"(["tok"])"),
       "token 响应解析失败：json: cannot unmarshal array into value of type tokenResponse"},
      {wire::reply(200, R"({"id":" \u00a0\u3000 "})"), "token 响应缺少 id 字段"},
      {wire::reply(200, R"({"id":null})"), "token 响应缺少 id 字段"},
      {wire::reply(200, R"({"token":"x"})"), "token 响应缺少 id 字段"},
      {wire::reply(200, "null"), "token 响应缺少 id 字段"},
      {wire::reply(200, R"({"id":"a\r\nX-Injected: 1"})"), "token 响应包含非法字符"},
      {wire::reply(200, R"({"id":"a\u001b[2Jb"})"), "token 响应包含非法字符"},
      {wire::reply(200, R"({"id":"a\u0085b"})"), "token 响应包含非法字符"},
      {wire::reply(200, R"({"id":"a\u007fb"})"), "token 响应包含非法字符"},
      {wire::reply(200, R"({"id":"abc\u202egpj"})"), "token 响应包含非法字符"},
      {wire::reply(200, "{\"id\":\"tok\u200b\"}"), "token 响应包含非法字符"},
  };
  for (const Case& c : cases) {
    TokenService service([&](const std::string&) { return c.reply; });
    auto token = fetchToken(client, service.peer.url("http"));
    service.peer.stop();
    ASSERT_FALSE(token) << c.reply;
    EXPECT_EQ(token.error().message(), c.error) << c.reply;
  }
}

TEST_F(FetchToken, KeepsTheDecodingErrorAsCause) {
  TokenService service([](const std::string&) { return wire::reply(200, "[]"); });
  auto token = fetchToken(client, service.peer.url("http"));
  service.peer.stop();
  ASSERT_FALSE(token);
  // The outer message adds its own prefix; the cause must hold the decoder's text without it.
  ASSERT_NE(token.error().cause(), nullptr);
  EXPECT_EQ(token.error().cause()->message(), "json: cannot unmarshal array into value of type tokenResponse");
}

TEST_F(FetchToken, AcceptsEverySuccessStatusAndOddTokens) {
  // 299 stands for the top of the 2xx range. The key "ID" must match despite its case, the wide
  // spaces at both ends are trimmed, and "/", "?" and "#" come back unescaped.
  for (int status : {200, 201, 203, 299}) {
    TokenService service([&](const std::string&) {
      return wire::reply(status, R"({"ID":"\u00a0x/y?z#\u4e2d\u3000"})");
    });
    auto token = fetchToken(client, service.peer.url("http"));
    service.peer.stop();
    ASSERT_TRUE(token) << status;
    EXPECT_EQ(*token, "x/y?z#中");
  }
}

TEST_F(FetchToken, DecodesAGzipBody) {
  // The length is given because the data contains zero bytes; built from the pointer alone, the
  // string would end at the first one.
  const std::string zipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4c\x51\xb2\x52\xaa\xca\x2c\x28\x48"
      "\x4d\x51\xaa\x05\x00\xcf\x8c\x0b\x97\x0f\x00\x00\x00",
      35);
  TokenService service([&](const std::string&) { return wire::reply(200, zipped, "Content-Encoding: gzip\r\n"); });
  auto token = fetchToken(client, service.peer.url("http"));
  service.peer.stop();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "zipped");
}

// /token redirects to /r1, /rN to /rN+1, until /r`last` answers.
std::string redirectChain(const std::string& head, int last) {
  std::string t = target(head);
  // Skips the two characters "/r", so "/r10" gives 10; "/token" counts as step 0.
  int n = t == "/token" ? 0 : std::stoi(t.substr(2));
  if (n == last) return wire::reply(200, R"({"id":"at-the-end"})");
  return wire::reply(302, "", "Location: /r" + std::to_string(n + 1) + "\r\n");
}

TEST_F(FetchToken, FollowsRedirectsForTenRequests) {
  // /token and /r1 to /r9 make ten requests, the most that may be sent.
  TokenService service([](const std::string& head) { return redirectChain(head, 9); });
  auto token = fetchToken(client, service.peer.url("http"));
  service.peer.stop();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "at-the-end");
  EXPECT_EQ(service.heads.size(), 10u);
}

TEST_F(FetchToken, StopsAfterTenRedirects) {
  // One step longer than the chain that succeeds: the tenth reply points to /r10, which the error
  // names although it is never requested.
  TokenService service([](const std::string& head) { return redirectChain(head, 10); });
  auto token = fetchToken(client, service.peer.url("http"));
  service.peer.stop();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "Get \"" + service.peer.url("http") + "/r10\": stopped after 10 redirects");
  EXPECT_EQ(service.heads.size(), 10u);
}

TEST_F(FetchToken, ATransportFailureNamesTheAddress) {
  // No peer is started on this port, so the connection itself fails.
  std::string base = "http://127.0.0.1:" + std::to_string(freePort());
  auto token = fetchToken(client, base);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("Get \"" + base + "/token\": ")) << token.error().message();
  // Something must follow the prefix: the reason for the failure.
  EXPECT_GT(token.error().message().size(), ("Get \"" + base + "/token\": ").size());
}

TEST_F(FetchToken, AnUnparsableAddressGivesTheParsersError) {
  // The bracket is never closed, so parsing fails and the message lacks the "Get " of a failed
  // request.
  auto token = fetchToken(client, "http://[::1");
  ASSERT_FALSE(token);
  EXPECT_FALSE(token.error().message().starts_with("Get ")) << token.error().message();
  EXPECT_NE(token.error().message(), "");
}

TEST_F(FetchToken, ABodyCutShortIsAReadError) {
  // The script ends after one reply, which closes the connection.
  ScriptedPeer peer([](PeerConnection& c) {
    c.readHead();
    // Promises 100 bytes and sends 6. The error must come from the short read, not from decoding
    // the partial JSON.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":");
  });
  auto token = fetchToken(client, peer.url("http"));
  peer.stop();
  ASSERT_FALSE(token);
  EXPECT_FALSE(token.error().message().starts_with("Get ")) << token.error().message();
  EXPECT_FALSE(token.error().message().starts_with("token ")) << token.error().message();
}

TEST_F(FetchToken, ABodyPastTheBoundFails) {
  client.maxBodyBytes = 1000;
  TokenService service([](const std::string&) {
    // Valid JSON of 1019 bytes, so only the bound of 1000 can make it fail.
    return wire::reply(200, R"({"id":"x","pad":")" + std::string(1000, 'p') + "\"}");
  });
  auto token = fetchToken(client, service.peer.url("http"));
  service.peer.stop();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "token 响应过大：超过 1000 字节");
}

TEST_F(FetchToken, ASilentServiceEndsTheRequest) {
  client.stallTimeout = std::chrono::seconds(1);
  // Silence before the head is a failed request with the "Get " prefix; silence after it is a
  // failed body read without one.
  for (bool sendHead : {false, true}) {
    ScriptedPeer peer([sendHead](PeerConnection& c) {
      c.readHead();
      if (sendHead) c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      c.readToEnd();  // then nothing, until the client gives up
    });
    auto token = fetchToken(client, peer.url("http"));
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message(), "");
    EXPECT_EQ(token.error().message().starts_with("Get \""), !sendHead) << token.error().message();
  }
}

// Adds a directory for the generated certificates, which lasts as long as the test that uses them.
class FetchTokenOverTLS : public FetchToken {
 protected:
  TempDir dir;
};

TEST_F(FetchTokenOverTLS, VerifiesTheServerAndOffersHTTP2) {
  // The certificate names both the IP address and localhost because the test connects by each.
  auto pki = makeTestPKI(dir.path(), "IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(pki);
  TokenService service([](const std::string&) { return wire::reply(200, R"({"id":"secure"})"); },
                       PeerTLS{pki->certFile, pki->keyFile});
  client.caFile = pki->caFile;
  auto token = fetchToken(client, service.peer.url("https"));
  auto byName = fetchToken(client, "https://localhost:" + std::to_string(service.peer.port()));
  service.peer.stop();
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "secure");
  ASSERT_TRUE(byName) << byName.error().message();
  EXPECT_EQ(service.alpn, "h2,http/1.1");
}

TEST_F(FetchTokenOverTLS, RefusesAnUnknownCAAndAWrongName) {
  auto pki = makeTestPKI(dir.path(), "DNS:localhost");
  ASSERT_TRUE(pki);
  TokenService service([](const std::string&) { return wire::reply(200, R"({"id":"secure"})"); },
                       PeerTLS{pki->certFile, pki->keyFile});
  std::string base = service.peer.url("https");
  // The system's roots do not know the test CA.
  auto unknownCA = fetchToken(client, base);
  // The test CA is trusted, but the certificate is for "localhost", not 127.0.0.1.
  client.caFile = pki->caFile;
  auto wrongName = fetchToken(client, base);
  service.peer.stop();
  for (const auto* result : {&unknownCA, &wrongName}) {
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().message().starts_with("Get \"" + base + "/token\": "))
        << result->error().message();
  }
  // Both attempts must fail in the TLS handshake, before a request head is sent.
  EXPECT_TRUE(service.heads.empty());
}

}  // namespace
