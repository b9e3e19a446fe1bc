/*
 * Builds two worlds behind one interface, so that the same contract tests run against memory and
 * against Redis. Each world owns what its instances share (a clock, bus and sessions, or a server
 * process) and hands out instances that pair a store with a broker. Bus messages end up parsed in
 * the instance's `heard`, and this happens only while the world's io_context is being run, by
 * pass, by instance or by the test.
 */
#include "store_worlds.h"

#include "clock.h"
#include "redis/instance_bus.h"
#include "memory_bus.h"
#include "memory_session_store.h"
#include "memory_sessions.h"
#include "redis/redis_client.h"
#include "redis/redis_session_store.h"
#include "redis/redis_url.h"
#include "test_redis_server.h"

using namespace std::chrono_literals;

namespace {

// Throws on text that is not JSON. `heard` belongs to the base class, so it exists before the
// broker that feeds it is built.
void record(StoreInstance& i, std::string_view message) {
  i.heard.push_back(nlohmann::json::parse(message));
}

struct MemoryInstance final : StoreInstance {
  MemoryInstance(MemoryBus& bus, MemorySessions& sessions, boost::asio::io_context& ioc,
                 const std::string& id)
      : broker_(bus, ioc, id, [this](std::string_view m) { record(*this, m); }),
        store_(sessions, ioc, id) {}
  SessionStore& store() override { return store_; }
  Broker& broker() override { return broker_; }
  MemoryBroker broker_;
  MemorySessionStore store_;
};

class MemoryWorld final : public StoreWorld {
 public:
  MemoryWorld(StoreLimits limits, std::size_t maxSessions)
      : sessions_(clock_, bus_, limits, maxSessions) {}

  std::unique_ptr<StoreInstance> instance(const std::string& id) override {
    return std::make_unique<MemoryInstance>(bus_, sessions_, ioc_, id);
  }
  void pass(std::chrono::milliseconds d) override {
    // The clock moves first, so that what poll runs already sees the new time. Without restart, an
    // io_context that had run out of work would stay stopped and poll would run nothing.
    clock_.advance(d);
    ioc_.restart();
    ioc_.poll();
  }

 private:
  // The order matters: sessions_ is built from clock_ and bus_, and goes before them.
  ManualClock clock_;
  MemoryBus bus_;
  MemorySessions sessions_;
};

struct RedisInstance final : StoreInstance {
  RedisInstance(boost::asio::io_context& ioc, const RedisClientOptions& o, const std::string& id,
                StoreLimits limits)
      : commands(ioc, o),
        bus(ioc, o, commands, id, [this](std::string_view m) { record(*this, m); }),
        store_(commands, limits, id) {
    // Started only here, once all members exist, because the bus callback uses `this`. The links
    // come up when the io_context runs, which RedisWorld::instance sees to.
    commands.start();
    bus.start();
  }
  SessionStore& store() override { return store_; }
  Broker& broker() override { return bus; }
  // Declared ahead of bus and store_, which are both constructed with it.
  RedisClient commands;
  InstanceBus bus;
  RedisSessionStore store_;
};

class RedisWorld final : public StoreWorld {
 public:
  RedisWorld(std::unique_ptr<RedisServerProcess> redis, StoreLimits limits)
      : redis_(std::move(redis)), limits_(limits) {
    options_.url = *parseRedisUrl(redis_->url());
    options_.backoffMin = 20ms;
    options_.backoffMax = 100ms;
    options_.pingInterval = 50ms;
    // Long enough for a loaded test machine.
    options_.replyTimeout = 2000ms;
    options_.connectTimeout = 2000ms;
  }

  std::unique_ptr<StoreInstance> instance(const std::string& id) override {
    auto i = std::make_unique<RedisInstance>(ioc_, options_, id, limits_);
    // Both links must be ready within runUntil's default five seconds, or the instance is dropped
    // and the caller gets null.
    if (!runUntil(ioc_, [&] { return i->commands.ready() && i->bus.ready(); })) return nullptr;
    return i;
  }
  // The connections are served meanwhile: a test thread that slept would
  // leave their replies unread, and a busy machine's reply timeout would
  // then drop them.
  void pass(std::chrono::milliseconds d) override {
    // The condition never holds, so this runs for the whole of `d`, and the false it returns means
    // nothing.
    runUntil(ioc_, [] { return false; }, d);
  }

 private:
  std::unique_ptr<RedisServerProcess> redis_;
  StoreLimits limits_;
  RedisClientOptions options_;
};

}  // namespace

std::unique_ptr<StoreWorld> memoryWorld(StoreLimits limits, std::size_t maxSessions) {
  return std::make_unique<MemoryWorld>(limits, maxSessions);
}

std::unique_ptr<StoreWorld> redisWorld(StoreLimits limits) {
  auto redis = RedisServerProcess::start();
  if (!redis) return nullptr;
  return std::make_unique<RedisWorld>(std::move(redis), limits);
}
