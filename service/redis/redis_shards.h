// The sessions shared through Redis on every I/O thread: a RedisHub on each
// thread (sharded_engine.h), each an instance of its own to Redis (its own
// id, connections, heartbeat and bus channel). Heartbeats and connections
// grow with processes times threads, still not with the sessions.
// clicker_redis_instances in /metrics says how many instances this process
// is to Redis.
#pragma once

#include <boost/asio/io_context.hpp>
#include <vector>

#include "redis_hub.h"
#include "sharded_engine.h"

class RedisShards final : public ShardedEngine {
 public:
  // A shard on each of `threads` (shard k on threads[k]), each a hub with
  // `config`; `config.maxSessions` caps the presenters of all of them.
  RedisShards(const std::vector<boost::asio::io_context*>& threads, const RedisHubConfig& config,
              RefusalLog& refusals);

 private:
  void report(Metrics::Gauges&, std::string& text) override;
};
