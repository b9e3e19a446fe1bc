/*
 * Tests the choice of proxy at three levels. The first test reads the variables alone, the second
 * checks which schemes are accepted on a bare handle, and the fixture tests fetch a token and open
 * the channel through real tinyproxy and dante processes. In those, a scripted service records the
 * request heads that reach it, and the proxies' own logs show which way the traffic went. A proxy
 * address where nothing listens serves as the counter-check: a connection that uses it fails.
 */
#include "link/proxy.h"

#include <gtest/gtest.h>

#include "link/channel.h"
#include "link/curl_handle.h"
#include "testing/scripted_peer.h"
#include "testing/support.h"
#include "link/token.h"

namespace {

TEST(ProxyFromEnvironment, UpperCaseNamesComeFirst) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string scheme, proxy, noProxy;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://A:1"}, {"https_proxy", "http://b:2"}}, "https", "http://A:1", ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}}, "https", "http://b:2", ""},
      {{{"https_proxy", "http://b:2"}}, "https", "http://b:2", ""},
      {{{"HTTPS_PROXY", "http://A:1"}}, "http", "", ""},
      {{{"HTTP_PROXY", "http://C:3"}, {"http_proxy", "http://d:4"}}, "http", "http://C:3", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://d:4"}}, "http", "http://d:4", ""},
      {{{"HTTP_PROXY", "http://C:3"}}, "https", "", ""},
      {{{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, "http", "", "a.example"},
      {{{"NO_PROXY", ""}, {"no_proxy", "b.example"}}, "https", "", "b.example"},
  };
  for (const Case& c : cases) {
    // Taken before the case's own variables are set and undone after them, so settings of the
    // machine running the tests cannot change the outcome.
    ScopedEnv clean = noProxyVariables();
    ScopedEnv env(c.env);
    ProxySetting s = proxyFromEnvironment(c.scheme);
    EXPECT_EQ(s.proxy, c.proxy);
    EXPECT_EQ(s.noProxy, c.noProxy);
  }
}

TEST(ApplyProxy, KnowsOnlyItsSchemes) {
  struct Case {
    std::string proxy;
    ProxyUse use;
    std::string error;  // "" when accepted
  } cases[] = {
      {"http://127.0.0.1:3128", ProxyUse::tunnel, ""},
      {"127.0.0.1:3128", ProxyUse::tunnel, ""},
      {"socks5://127.0.0.1:1080", ProxyUse::tunnel, ""},
      {"https://127.0.0.1:3128", ProxyUse::tunnel, "proxy: unknown scheme: https"},
      {"socks5h://127.0.0.1:1080", ProxyUse::tunnel, "proxy: unknown scheme: socks5h"},
      {"socks4://127.0.0.1:1080", ProxyUse::tunnel, "proxy: unknown scheme: socks4"},
      {"ftp://127.0.0.1:21", ProxyUse::request, "proxy: unknown scheme: ftp"},
      {"https://127.0.0.1:3128", ProxyUse::request, ""},
      {"socks5h://127.0.0.1:1080", ProxyUse::request, ""},
  };
  for (const Case& c : cases) {
    auto handle = newCurlHandle();
    ASSERT_TRUE(handle);
    // This only sets options and connects to nothing, so the ports in the table need no listener.
    Status s = applyProxy(handle->get(), ProxySetting{c.proxy, ""}, c.use);
    EXPECT_EQ(s ? s->message() : "", c.error) << c.proxy;
  }
}

// tinyproxy or dante, started for one test on a free port, stopped by pid.
class RealProxy {
 public:
  // tinyproxy stands for the http scheme and dante for socks5; `url` relies on this pairing.
  enum class Kind { tinyproxy, dante };
  RealProxy(Kind kind, std::string credentials = "") : kind_(kind), port_(freePort()) {
    std::string config = dir_.file("proxy.conf");
    std::vector<std::string> argv;
    if (kind == Kind::tinyproxy) {
      std::string text = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                         log() + "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
      if (!credentials.empty()) {
        // The config takes name and password as separate words, so "name:word" is cut at the first
        // colon and written as "BasicAuth name word".
        size_t colon = credentials.find(':');
        text += "BasicAuth " + credentials.substr(0, colon) + " " + credentials.substr(colon + 1) + "\n";
      }
      writeFile(config, text);
      // With -d tinyproxy stays in the foreground, so `pid_` remains the process that the
      // destructor has to stop.
      argv = {"/usr/bin/tinyproxy", "-d", "-c", config};
    } else {
      writeFile(config, "logoutput: " + log() + "\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                            "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                            "user.privileged: root\nuser.unprivileged: nobody\n"
                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
      argv = {"/usr/sbin/danted", "-f", config, "-p", dir_.file("danted.pid"), "-N", "1"};
    }
    pid_ = spawnProcess(argv, "/dev/null", dir_.file("out.log"), dir_.file("out.log"));
    // False when the process did not start or its port never began to accept. Tests assert
    // `ready()` first, so a missing proxy is not mistaken for a client error.
    ready_ = pid_ > 0 && waitForListener(port_);
  }
  // The body runs before the members are destroyed, so the proxy ends while the directory with its
  // config and log still exists.
  ~RealProxy() { stopProcess(pid_); }

  bool ready() const { return ready_; }
  std::string url(std::string credentials = "") const {
    std::string scheme = kind_ == Kind::tinyproxy ? "http://" : "socks5://";
    return scheme + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return dir_.file("proxy.log"); }

 private:
  Kind kind_;
  TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A proxy URL on a port that was just found free, so connecting to it is expected to fail.
std::string deadProxy() { return "http://127.0.0.1:" + std::to_string(freePort()); }

// A pairing service for both steps: the token on GET /token, the channel on
// the upgrade, which sends "hello" and closes.
struct Service {
  explicit Service(std::optional<PeerTLS> tls = std::nullopt)
      : peer(
            [this](PeerConnection& c) {
              // One connection may carry several requests, so heads are read until none comes.
              // Each is recorded before it is answered.
              while (auto head = c.readHead()) {
                heads.push_back(*head);
                if (head->starts_with("GET /token ")) {
                  c.send(wire::reply(200, R"({"id":"via"})"));
                } else {
                  c.send(wire::upgradeReply(*head) + wire::text("hello") + wire::close(1000));
                  // The script keeps reading after its close frame and ends once no further frame
                  // arrives.
                  while (c.readFrame()) {
                  }
                  return;
                }
              }
            },
            std::move(tls)) {}
  // Declared before `peer`, whose script writes here: members are destroyed in reverse order, so
  // the peer goes first.
  std::vector<std::string> heads;
  ScriptedPeer peer;
};

class ThroughProxies : public testing::Test {
 protected:
  // The token and one message of the channel at `host` (127.0.0.1 or
  // localhost) of `service`; "" on success, else the first error.
  std::string pairWith(Service& service, const std::string& scheme = "http",
                       const std::string& host = "127.0.0.1") {
    std::string port = std::to_string(service.peer.port());
    // Each step puts its own prefix on an error, so a failed test tells whether the token request
    // or the dial went wrong.
    auto token = fetchToken(client, scheme + "://" + host + ":" + port);
    if (!token) return "token: " + token.error().message();
    std::string ws = scheme == "https" ? "wss" : "ws";
    CapturedStderr err;
    auto conn = dialChannel(dialer, ws + "://" + host + ":" + port + "/ws", {});
    if (!conn) return "dial: " + conn.error().message();
    auto m = readMessage(**conn);
    if (!m || *m != "hello") return "read failed";
    return "";
  }

  // Lives as long as the test object, so it is in force before a test sets its own variables and
  // is undone after those.
  ScopedEnv clean = noProxyVariables();
  HttpClient client;
  WebSocketDialer dialer;
};

TEST_F(ThroughProxies, TinyproxyCarriesTheRequestAndTheTunnel) {
  RealProxy proxy(RealProxy::Kind::tinyproxy);
  ASSERT_TRUE(proxy.ready());
  Service service;
  ScopedEnv env({{"HTTP_PROXY", proxy.url()}});
  EXPECT_EQ(pairWith(service), "");
  // Stops the peer before `heads` is read, so its script adds nothing meanwhile.
  service.peer.stop();
  ASSERT_EQ(service.heads.size(), 2u);
  // The two steps leave different traces. The token request is forwarded by tinyproxy, which adds
  // a Via header, whereas the channel runs inside a CONNECT tunnel, which shows in the proxy's
  // log.
  EXPECT_NE(wire::header(service.heads[0], "Via").find("tinyproxy"), std::string::npos) << service.heads[0];
  EXPECT_NE(readFile(proxy.log()).find("CONNECT 127.0.0.1:" + std::to_string(service.peer.port())),
            std::string::npos);
}

TEST_F(ThroughProxies, TinyproxyWithBasicAuth) {
  RealProxy proxy(RealProxy::Kind::tinyproxy, "alice:s3cret");
  ASSERT_TRUE(proxy.ready());
  {
    Service service;
    ScopedEnv env({{"HTTP_PROXY", proxy.url("alice:s3cret")}});
    EXPECT_EQ(pairWith(service), "");
  }
  {
    Service service;
    ScopedEnv env({{"HTTP_PROXY", proxy.url()}});
    // Without credentials the proxy itself answers 407. For the token request that is an ordinary
    // status outside 200..299, while the dial fails because its tunnel is refused.
    EXPECT_EQ(pairWith(service), "token: token 请求失败，状态码：407");
    std::string port = std::to_string(service.peer.port());
    auto conn = dialChannel(dialer, "ws://127.0.0.1:" + port + "/ws", {});
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("407"), std::string::npos) << conn.error().message();
    service.peer.stop();
    // Neither attempt got past the proxy to the service.
    EXPECT_TRUE(service.heads.empty());
  }
}

TEST_F(ThroughProxies, TinyproxyTunnelsTLS) {
  TempDir dir;
  // The certificate is issued for the name localhost, so the pairing below must use that name and
  // not 127.0.0.1.
  auto pki = makeTestPKI(dir.path(), "DNS:localhost");
  ASSERT_TRUE(pki);
  client.caFile = dialer.caFile = pki->caFile;
  RealProxy proxy(RealProxy::Kind::tinyproxy);
  ASSERT_TRUE(proxy.ready());
  Service service(PeerTLS{pki->certFile, pki->keyFile});
  // HTTP_PROXY points at a dead port, so a step that used it for a TLS address would fail.
  ScopedEnv env({{"HTTPS_PROXY", proxy.url()}, {"HTTP_PROXY", deadProxy()}});
  EXPECT_EQ(pairWith(service, "https", "localhost"), "");
}

TEST_F(ThroughProxies, DanteCarriesBothOverSOCKS5) {
  RealProxy proxy(RealProxy::Kind::dante);
  ASSERT_TRUE(proxy.ready());
  Service service;
  ScopedEnv env({{"HTTP_PROXY", proxy.url()}});
  // By name: the proxy resolves it.
  EXPECT_EQ(pairWith(service, "http", "localhost"), "");
  service.peer.stop();
  EXPECT_EQ(service.heads.size(), 2u);
  // The search expects dante to log an address and its port joined by a dot, as in 127.0.0.1.8080.
  EXPECT_NE(readFile(proxy.log()).find("." + std::to_string(service.peer.port())), std::string::npos)
      << readFile(proxy.log());
}

TEST_F(ThroughProxies, TheUpperCaseNameWinsAndNoProxyGoesDirect) {
  RealProxy proxy(RealProxy::Kind::tinyproxy);
  ASSERT_TRUE(proxy.ready());
  std::string dead = deadProxy();
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool works;
  } cases[] = {
      {{{"HTTP_PROXY", proxy.url()}, {"http_proxy", dead}}, true},
      {{{"HTTP_PROXY", dead}, {"http_proxy", proxy.url()}}, false},
      {{{"HTTP_PROXY", ""}, {"http_proxy", proxy.url()}}, true},
      {{{"http_proxy", dead}}, false},
      {{{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, true},
      {{{"HTTP_PROXY", dead}, {"NO_PROXY", "example.org"}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", dead}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}}, true},
      {{{"HTTP_PROXY", dead}, {"no_proxy", "*"}}, true},
      {{{"HTTPS_PROXY", dead}}, true},  // not for an http address
  };
  for (const Case& c : cases) {
    // A new service for each case, so no connection or recorded head carries over.
    Service service;
    ScopedEnv env(c.env);
    std::string outcome = pairWith(service);
    EXPECT_EQ(outcome.empty(), c.works) << c.env[0].first << "=" << c.env[0].second.value_or("") << ": " << outcome;
  }
}

TEST_F(ThroughProxies, AnUnknownSchemeFailsTheDial) {
  Service service;
  ScopedEnv env({{"HTTP_PROXY", std::string("socks4://127.0.0.1:1080")}});
  auto conn = dialChannel(dialer, service.peer.url("ws") + "/ws", {});
  ASSERT_FALSE(conn);
  // The dial returns the proxy error as it is, whereas the token request below wraps it with the
  // address it was asked to get.
  EXPECT_EQ(conn.error().message(), "proxy: unknown scheme: socks4");
  auto token = fetchToken(client, service.peer.url("http"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "Get \"" + service.peer.url("http") + "/token\": proxy: unknown scheme: socks4");
}

}  // namespace
