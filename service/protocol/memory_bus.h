// The broker (broker.h) between the instances of one process, its I/O
// threads: a message sent to an instance is posted to that instance's
// io_context and handed to its handler there. Messages one thread sends to
// one instance arrive in the order sent (posts to one io_context run in
// the order made).
#pragma once

#include <boost/asio/io_context.hpp>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "broker.h"

// The instances listening in this process, by id. Thread-safe: the ids
// are split by hash into shards, each under a lock of its own that sending
// takes shared, so that threads sending at once neither wait for each
// other nor share a lock's memory when they send to different instances;
// only an instance coming or going takes it alone. No handler is called
// while a lock is held, only posted.
class MemoryBus {
 public:
  MemoryBus() = default;
  MemoryBus(const MemoryBus&) = delete;
  MemoryBus& operator=(const MemoryBus&) = delete;

  // Posts `message` to `instance`'s handler: 1 when it listens, else 0.
  long long send(const std::string& instance, std::string message);

 private:
  friend class MemoryBroker;
  struct Listener;
  void listen(const std::string& instance, std::shared_ptr<Listener> listener);
  void leave(const std::string& instance, const Listener* listener);

  struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Listener>> listeners;
  };
  Shard& shardOf(const std::string& instance);
  std::array<Shard, 16> shards_;
};

// One instance's side of the bus: it listens at `instance` from its
// construction to its destruction, which must happen on `ioc`'s thread (or
// while `ioc` does not run): a message posted before it went is then
// dropped, never handed to a handler that is gone. Instance ids are unique
// in the process; a second broker with the same id takes the address over.
class MemoryBroker final : public Broker {
 public:
  MemoryBroker(MemoryBus& bus, boost::asio::io_context& ioc, std::string instance,
               std::function<void(std::string_view)> onMessage);
  ~MemoryBroker() override;
  MemoryBroker(const MemoryBroker&) = delete;
  MemoryBroker& operator=(const MemoryBroker&) = delete;

  const std::string& instance() const { return instance_; }

  // `done` gets 1 when `instance` listens, 0 when not, posted to this
  // instance's io_context.
  void publish(const std::string& instance, const std::string& message,
               std::function<void(Result<long long>)> done) override;

  // Within one process the bus is always there.
  bool ready() const override { return true; }
  void onReadyChange(std::function<void(bool)>) override {}

 private:
  MemoryBus& bus_;
  boost::asio::io_context& ioc_;
  std::string instance_;
  std::shared_ptr<MemoryBus::Listener> listener_;
};
