// The sessions shared through Redis: the phone protocol (session_hub.h)
// over a store kept in Redis (redis_session_store.h) and a bus of Redis
// pub/sub (instance_bus.h), so that any number of instances serve one set
// of sessions. This instance is one of them, with an id of its own, its
// two connections to Redis (commands, and the bus it listens on), each
// reconnecting by itself and found out when Redis stops answering.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "instance_bus.h"
#include "redis_client.h"
#include "redis_session_store.h"
#include "redis_url.h"
#include "session_hub.h"

struct RedisHubConfig : SessionHubConfig {
  RedisUrl url;
  // Connection timings (connect and reply timeouts, ping, backoff).
  RedisClientOptions connection;
};

class RedisHub final : public SessionEngine {
 public:
  RedisHub(boost::asio::io_context& ioc, RedisHubConfig config, RefusalLog& refusals);
  RedisHub(const RedisHub&) = delete;
  RedisHub& operator=(const RedisHub&) = delete;

  // Connects (and keeps reconnecting) and starts the periodic checks.
  void start();

  // The calls of session_engine.h, answered by the phone protocol.
  void openSession(const std::string& address, std::function<void(Opened)> done) override {
    hub_.openSession(address, std::move(done));
  }
  void reservePresenter(std::string_view token,
                        std::function<void(std::optional<Refusal>)> done) override {
    hub_.reservePresenter(token, std::move(done));
  }
  void presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) override {
    hub_.presenterJoining(token, std::move(presenter));
  }
  void presenterJoined(std::string_view token, const Peer* presenter) override {
    hub_.presenterJoined(token, presenter);
  }
  void presenterLeft(std::string_view token, const Peer* presenter) override {
    hub_.presenterLeft(token, presenter);
  }
  void presenterAnswering(std::string_view token, const Peer* presenter, bool answering) override {
    hub_.presenterAnswering(token, presenter, answering);
  }
  void sessionLive(std::string_view token,
                   std::function<void(std::expected<bool, Refusal>)> done) override {
    hub_.sessionLive(token, std::move(done));
  }
  void phoneMessage(std::string_view token, const std::shared_ptr<Peer>& phone,
                    std::string_view text) override {
    hub_.phoneMessage(token, phone, text);
  }
  void phoneLeft(std::string_view token, const Peer* phone) override { hub_.phoneLeft(token, phone); }
  std::size_t shardOf(std::string_view token) const override { return hub_.shardOf(token); }
  void sweep() override { hub_.sweep(); }
  void shutdown() override { hub_.shutdown(); }
  bool stopping() const override { return hub_.stopping(); }
  Metrics::Gauges gauges() override { return hub_.gauges(); }
  // The state of the two links, then the engine's own counters.
  std::string renderMetrics() const override;

 private:
  std::string url_;  // as logged: no password
  RedisClient commands_;
  InstanceBus bus_;
  RedisSessionStore store_;
  SessionHub hub_;
};
