/*
 * Joins the session engine to Redis: two links with the same URL and timings, one for commands and
 * one for the bus, carry the store and the messages between instances. Construction only wires the
 * parts together; start() sets them going, and bus messages then reach the engine through the
 * `heard` callback.
 */
#include "redis_hub.h"

#include <unistd.h>

#include "event_log.h"
#include "metrics.h"
#include "token.h"

namespace {

RedisClientOptions named(RedisClientOptions o, const RedisUrl& url, const char* name) {
  o.url = url;
  o.name = name;
  return o;
}

StoreLimits withGrace(StoreLimits limits, std::chrono::milliseconds grace) {
  limits.takeoverGrace = grace;
  return limits;
}

}  // namespace

// Members initialize in declaration order: the bus needs `commands`, and the store takes its id
// from the bus. Without a random token the id falls back to the process id, as in "instance-4242".
// The lambda looks up `heard` at each call, since it is still empty here.
RedisLinks::RedisLinks(boost::asio::io_context& ioc, const RedisHubConfig& config)
    : url(config.url.describe()),
      commands(ioc, named(config.connection, config.url, "commands")),
      bus(ioc, named(config.connection, config.url, "bus"), commands,
          randomToken().value_or("instance-" + std::to_string(::getpid())),
          [this](std::string_view m) { heard(m); }),
      store(commands, withGrace(config.limits, config.takeoverGrace), bus.instance()) {}

RedisHub::RedisHub(boost::asio::io_context& ioc, RedisHubConfig config, RefusalLog& refusals)
    : RedisLinks(ioc, config), SessionHub(ioc, config, store, bus, refusals) {
  heard = [this](std::string_view m) { onBusMessage(m); };
}

void RedisHub::start() {
  // The partition test reads the id from this line, between "instance=" and the next space.
  logEvent("redis_engine", {{"instance", store.instance()}, {"redis", url}});
  SessionHub::start();
  commands.start();
  bus.start();
}

std::string RedisHub::renderMetrics() const {
  std::string out;
  MetricsText text{out};
  text.line("# HELP clicker_redis_up Whether the Redis connection is ready, by link.");
  text.line("# TYPE clicker_redis_up gauge");
  text.sample("clicker_redis_up{link=\"commands\"}", commands.ready() ? 1 : 0);
  text.sample("clicker_redis_up{link=\"bus\"}", bus.ready() ? 1 : 0);
  text.line("# HELP clicker_redis_connects_total Redis connections made ready, by link.");
  text.line("# TYPE clicker_redis_connects_total counter");
  text.sample("clicker_redis_connects_total{link=\"commands\"}", commands.stats().connects);
  text.sample("clicker_redis_connects_total{link=\"bus\"}", bus.stats().connects);
  text.line("# HELP clicker_redis_failures_total Failed Redis connection attempts and lost connections.");
  text.line("# TYPE clicker_redis_failures_total counter");
  text.sample("clicker_redis_failures_total{link=\"commands\"}", commands.stats().failures);
  text.sample("clicker_redis_failures_total{link=\"bus\"}", bus.stats().failures);
  // The hub's own samples come first, then the engine's.
  return out + SessionHub::renderMetrics();
}
