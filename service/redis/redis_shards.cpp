/*
 * Builds one RedisHub per I/O context and hands each to the base engine, then reports their number
 * as a gauge.
 */
#include "redis_shards.h"

#include <memory>

RedisShards::RedisShards(const std::vector<boost::asio::io_context*>& threads,
                         const RedisHubConfig& config, RefusalLog& refusals)
    : ShardedEngine(refusals, config.maxSessions) {
  for (boost::asio::io_context* thread : threads) {
    // Keep the order of `threads`: shard k must run on threads[k].
    addShard(*thread, std::make_unique<RedisHub>(*thread, config, refusals));
  }
}

void RedisShards::report(Metrics::Gauges&, std::string& text) {
  MetricsText lines{text};
  lines.line("# HELP clicker_redis_instances The instances this process is to Redis, one per I/O thread.");
  lines.line("# TYPE clicker_redis_instances gauge");
  // Two processes of four threads each show 4 here, though Redis counts eight heartbeats.
  lines.sample("clicker_redis_instances", shards());
}
