// Messages between instances over Redis pub/sub: each instance listens on
// its own channel (instanceChannel) on a connection of its own, and
// publishes to another instance's channel over the command connection.
// Messages from one publisher reach a channel in the order published.
//
// The bus checks itself: it publishes a ping to its own channel every
// interval, and drops and makes again the listening connection when that
// ping does not come back in time (a connection that Redis silently
// stopped serving would otherwise look healthy). The ping needs the
// command connection; while that is down the listening connection still
// has its own check (redis_client.h), so that a Redis that stopped
// answering shows both down.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "broker.h"
#include "redis_client.h"

class InstanceBus final : public Broker {
 public:
  // `listen` names this instance's connection; its url and timings are
  // those of the command connection `publisher`.
  InstanceBus(boost::asio::io_context& ioc, RedisClientOptions listen, RedisClient& publisher,
              std::string instance, std::function<void(std::string_view)> onMessage);

  void start();

  // Publishes `message` to `instance`'s channel; `done` gets how many
  // listeners received it (0: that instance is not listening).
  void publish(const std::string& instance, const std::string& message,
               std::function<void(Result<long long>)> done) override;

  // The instance this bus listens for.
  const std::string& instance() const { return instance_; }

  // Listening, and the last self-check passed.
  bool ready() const override { return listener_.ready(); }
  // Called with true each time the listening connection is (again) ready:
  // messages sent while it was down are lost.
  void onReadyChange(std::function<void(bool)> handler) override {
    listener_.onReadyChange(std::move(handler));
  }
  const RedisClient::Stats& stats() const { return listener_.stats(); }

 private:
  void check();

  RedisClient listener_;
  RedisClient& publisher_;
  std::string instance_;
  std::function<void(std::string_view)> onMessage_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds timeout_;
  boost::asio::steady_timer timer_;
  std::uint64_t pingsSent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> pingOutstanding_;
};
