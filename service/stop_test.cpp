// The clicker-service program as a process: stopped by a signal, with a
// presenter and a phone connected (the phone is told that the service
// stopped, the presenter is closed with 1001 (going away), and the program
// ends with status 0); and under a low limit of file descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_peer.h"
#include "test_service_process.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

TEST(GracefulStop, PhonesToldPresentersClosedStatusZero) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    ServiceProcess service;
    ASSERT_NE(service.port(), 0) << "the service did not start";
    Target target;
    target.port = service.port();
    Reply token = httpRequest(target, "GET", "/token");
    ASSERT_EQ(token.status, 200u) << token.error;
    std::string id = json::parse(token.body).value("id", "");

    auto presenter = WsPeer::open(target, "/ws", {{"Authorization", "Bearer " + id}});
    ASSERT_NE(presenter, nullptr);
    std::string origin = "http://127.0.0.1:" + std::to_string(service.port());
    auto phone = WsPeer::open(target, "/slide/" + id + "/ws", {{"Origin", origin}});
    ASSERT_NE(phone, nullptr);
    phone->send(R"({"type":"hello"})");
    json welcome = json::parse(phone->read().value_or("{}"));
    ASSERT_EQ(welcome.value("type", ""), "welcome");
    // The presenter's handshake may end on its I/O thread after the phone's
    // hello was answered on another: then the phone is told of it next.
    if (!welcome.value("presenter", false)) {
      ASSERT_EQ(json::parse(phone->read().value_or("{}")).value("type", ""), "presenter");
    }

    service.signal(number);
    EXPECT_EQ(json::parse(phone->read().value_or("{}")),
              json({{"type", "ended"}, {"reason", "service-stopped"}}));
    EXPECT_EQ(phone->read(), std::nullopt);
    EXPECT_EQ(phone->closeCode(), 4000);
    EXPECT_EQ(presenter->read(), std::nullopt);
    EXPECT_EQ(presenter->closeCode(), 1001);
    EXPECT_EQ(service.exitStatus(5s), 0);
    // Nothing is accepted any more.
    EXPECT_EQ(httpRequest(target, "GET", "/healthz").status, 0u);
  }
}

// Between the signal and the end of the stop's wait, connections that were
// already open are refused whatever would open something: a token, a
// presenter, a phone; /healthz says the service stops, so that a load
// balancer sends nothing more. The wait is held open by a phone that does
// not read its close yet.
TEST(GracefulStop, WhatWouldOpenDuringTheStopIsRefused) {
  ServiceProcess service({"--stop-timeout", "10s"});
  ASSERT_NE(service.port(), 0) << "the service did not start";
  Target target;
  target.port = service.port();
  auto newToken = [&] {
    Reply token = httpRequest(target, "GET", "/token");
    EXPECT_EQ(token.status, 200u) << token.error;
    return json::parse(token.body).value("id", "");
  };
  std::string id = newToken();
  std::string unpaired = newToken();
  auto presenter = WsPeer::open(target, "/ws", {{"Authorization", "Bearer " + id}});
  ASSERT_NE(presenter, nullptr);
  std::string host = "127.0.0.1:" + std::to_string(service.port());
  auto phone = WsPeer::open(target, "/slide/" + id + "/ws", {{"Origin", "http://" + host}});
  ASSERT_NE(phone, nullptr);
  phone->send(R"({"type":"hello"})");
  ASSERT_EQ(parseMessage(phone->read()).value("type", ""), "welcome");

  std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"token", "GET /token HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"healthz", "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"presenter", "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + unpaired +
                        "\r\n" + upgrade + "\r\n"},
      {"phone", "GET /slide/" + id + "/ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\n" + upgrade + "\r\n"},
  };
  std::vector<std::unique_ptr<RawConnection>> open;  // accepted before the stop
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    open.push_back(RawConnection::open(service.port()));
    ASSERT_NE(open.back(), nullptr);
  }
  // Each connection has been accepted once it is answered.
  ASSERT_EQ(httpRequest(target, "GET", "/healthz").status, 200u);

  service.signal(SIGTERM);
  EXPECT_EQ(presenter->read(), std::nullopt);  // the stop has begun
  EXPECT_EQ(presenter->closeCode(), 1001);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(open[i]->write(cases[i].request));
    std::string answer = open[i]->readFor(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("service stopping"), std::string::npos) << answer;
  }
  EXPECT_EQ(service.exitStatus(0ms), std::nullopt);  // still waiting for the phone
  EXPECT_EQ(parseMessage(phone->read()), json({{"type", "ended"}, {"reason", "service-stopped"}}));
  EXPECT_EQ(phone->read(), std::nullopt);
  EXPECT_EQ(service.exitStatus(5s), 0);
}

}  // namespace

// One address holding idle connections cannot take the descriptors that
// everyone else needs; nor can many addresses together take the last ones.
TEST(ConnectionCaps, ServiceKeepsAnsweringUnderALowDescriptorLimit) {
  // 200 descriptors: at most 136 connections (the limit less 64).
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ServiceProcess service({"--max-connections-per-address", "40", "--request-timeout", "1m"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(service.port(), 0) << "the service did not start";

  auto healthz = [&](const std::string& source) {
    Target target;
    target.port = service.port();
    target.source = source;
    return httpRequest(target, "GET", "/healthz").status;
  };
  auto openIdle = [&](const std::string& source, int count) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < count; ++i) {
      auto c = RawConnection::open(service.port(), source);
      if (c) held.push_back(std::move(c));
    }
    return held;
  };

  // Past its 40, one address's connections are closed at once.
  auto first = openIdle("127.0.0.1", 40);
  ASSERT_EQ(first.size(), 40u);
  for (auto& extra : openIdle("127.0.0.1", 20)) EXPECT_TRUE(extra->closedByService(2s));
  EXPECT_EQ(healthz("127.0.0.2"), 200u);

  // Three more addresses reach the cap in all (40 + 3 * 40 > 136).
  std::vector<std::vector<std::unique_ptr<RawConnection>>> others;
  for (auto source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) others.push_back(openIdle(source, 40));
  EXPECT_EQ(healthz("127.0.0.6"), 0u);  // closed without an answer
  // Connections that end give their places back.
  first.clear();
  unsigned status = 0;
  for (int tries = 0; tries < 50 && status != 200; ++tries) {
    std::this_thread::sleep_for(50ms);  // until the service has seen them end
    status = healthz("127.0.0.6");
  }
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(service.exitStatus(0ms), std::nullopt);  // still running
}
