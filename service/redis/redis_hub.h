// The sessions shared through Redis: the phone protocol (session_hub.h)
// over a store kept in Redis (redis_session_store.h) and a bus of Redis
// pub/sub (instance_bus.h), so that any number of instances serve one set
// of sessions. This instance is one of them, with an id of its own and its
// two connections to Redis (commands, and the bus it listens on), each
// reconnecting by itself and found out when Redis stops answering.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>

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

// What the hub speaks through, made before it.
struct RedisLinks {
  RedisLinks(boost::asio::io_context& ioc, const RedisHubConfig& config);

  std::string url;  // as logged: no password
  RedisClient commands;
  InstanceBus bus;
  RedisSessionStore store;
  std::function<void(std::string_view)> heard;  // the bus's messages go there
};

class RedisHub final : private RedisLinks, public SessionHub {
 public:
  RedisHub(boost::asio::io_context& ioc, RedisHubConfig config, RefusalLog& refusals);

  // Connects (and keeps reconnecting) and starts the periodic checks.
  void start() override;

  // The state of the two links, then the engine's own counters.
  std::string renderMetrics() const override;
};
