/*
 * Carries messages between the instances of one process: the id picks a shard, the shard's map
 * gives the listener, and the handler runs later on that listener's io_context. A MemoryBroker
 * enters its listener when it is made, and takes it out and closes it when it goes. Each posted
 * message holds the listener by shared pointer, so one that runs after the broker left still has a
 * valid `open` to read.
 */
#include "memory_bus.h"

#include <atomic>
#include <boost/asio/post.hpp>

struct MemoryBus::Listener {
  Listener(boost::asio::io_context& c, std::function<void(std::string_view)> h)
      : ioc(c), handler(std::move(h)) {}
  boost::asio::io_context& ioc;
  std::function<void(std::string_view)> handler;
  // Cleared by the broker as it goes, on the listener's own thread; a
  // message already posted then finds it cleared.
  std::atomic<bool> open{true};
};

MemoryBus::Shard& MemoryBus::shardOf(const std::string& instance) {
  return shards_[std::hash<std::string>{}(instance) % shards_.size()];
}

long long MemoryBus::send(const std::string& instance, std::string message) {
  Shard& shard = shardOf(instance);
  std::shared_lock lock(shard.mutex);
  auto it = shard.listeners.find(instance);
  if (it == shard.listeners.end()) return 0;
  // Posted under the lock, so that the io_context cannot go between the
  // look-up and the post (a broker leaves before its io_context goes).
  boost::asio::post(it->second->ioc, [listener = it->second, message = std::move(message)] {
    if (listener->open.load(std::memory_order_relaxed)) listener->handler(message);
  });
  return 1;
}

void MemoryBus::listen(const std::string& instance, std::shared_ptr<Listener> listener) {
  Shard& shard = shardOf(instance);
  std::lock_guard lock(shard.mutex);
  shard.listeners[instance] = std::move(listener);
}

void MemoryBus::leave(const std::string& instance, const Listener* listener) {
  Shard& shard = shardOf(instance);
  std::lock_guard lock(shard.mutex);
  auto it = shard.listeners.find(instance);
  // Compared by pointer, not just by id: when a second broker has taken the address over, the
  // first one's going must not remove the newcomer's entry.
  if (it != shard.listeners.end() && it->second.get() == listener) shard.listeners.erase(it);
}

MemoryBroker::MemoryBroker(MemoryBus& bus, boost::asio::io_context& ioc, std::string instance,
                           std::function<void(std::string_view)> onMessage)
    : bus_(bus),
      ioc_(ioc),
      instance_(std::move(instance)),
      listener_(std::make_shared<MemoryBus::Listener>(ioc, std::move(onMessage))) {
  bus_.listen(instance_, listener_);
}

MemoryBroker::~MemoryBroker() {
  bus_.leave(instance_, listener_.get());
  listener_->open.store(false, std::memory_order_relaxed);
}

void MemoryBroker::publish(const std::string& instance, const std::string& message,
                           std::function<void(Result<long long>)> done) {
  long long received = bus_.send(instance, message);
  // Posted although the count is known by now, so `done` never runs inside publish. A 1 means the
  // message was queued for the listener, not that its handler has run.
  boost::asio::post(ioc_, [done = std::move(done), received] { done(received); });
}
