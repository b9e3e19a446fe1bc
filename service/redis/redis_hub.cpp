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

RedisHub::RedisHub(boost::asio::io_context& ioc, RedisHubConfig config, RefusalLog& refusals)
    : url_(config.url.describe()),
      commands_(ioc, named(config.connection, config.url, "commands")),
      bus_(ioc, named(config.connection, config.url, "bus"), commands_,
           randomToken().value_or("instance-" + std::to_string(::getpid())),
           [this](std::string_view m) { hub_.onBusMessage(m); }),
      store_(commands_, withGrace(config.limits, config.takeoverGrace), bus_.instance()),
      hub_(ioc, config, store_, bus_, refusals) {}

void RedisHub::start() {
  logEvent("redis_engine", {{"instance", store_.instance()}, {"redis", url_}});
  hub_.start();
  commands_.start();
  bus_.start();
}

std::string RedisHub::renderMetrics() const {
  std::string out;
  MetricsText text{out};
  text.line("# HELP clicker_redis_up Whether the Redis connection is ready, by link.");
  text.line("# TYPE clicker_redis_up gauge");
  text.sample("clicker_redis_up{link=\"commands\"}", commands_.ready() ? 1 : 0);
  text.sample("clicker_redis_up{link=\"bus\"}", bus_.ready() ? 1 : 0);
  text.line("# HELP clicker_redis_connects_total Redis connections made ready, by link.");
  text.line("# TYPE clicker_redis_connects_total counter");
  text.sample("clicker_redis_connects_total{link=\"commands\"}", commands_.stats().connects);
  text.sample("clicker_redis_connects_total{link=\"bus\"}", bus_.stats().connects);
  text.line("# HELP clicker_redis_failures_total Failed Redis connection attempts and lost connections.");
  text.line("# TYPE clicker_redis_failures_total counter");
  text.sample("clicker_redis_failures_total{link=\"commands\"}", commands_.stats().failures);
  text.sample("clicker_redis_failures_total{link=\"bus\"}", bus_.stats().failures);
  return out + hub_.renderMetrics();
}
