// The session stores of session_store.h, in memory and in a real
// redis-server, set up alike for the tests of their one contract: a world
// is the store shared by a test's instances, all served by one io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker.h"
#include "session_store.h"

// One instance: its store, and its bus, whose messages it records.
struct StoreInstance {
  virtual ~StoreInstance() = default;
  virtual SessionStore& store() = 0;
  virtual Broker& broker() = 0;
  std::vector<nlohmann::json> heard;
};

class StoreWorld {
 public:
  virtual ~StoreWorld() = default;

  // A new instance `id`, ready (its links up).
  virtual std::unique_ptr<StoreInstance> instance(const std::string& id) = 0;
  // Lets `d` pass on the store's clock, the io_context served meanwhile:
  // Redis's own time passes for real; memory's is a ManualClock.
  virtual void pass(std::chrono::milliseconds d) = 0;

  boost::asio::io_context& ioc() { return ioc_; }

 protected:
  boost::asio::io_context ioc_;
};

// In this process's memory, with `maxSessions` as the cap on sessions.
std::unique_ptr<StoreWorld> memoryWorld(StoreLimits limits,
                                        std::size_t maxSessions = std::numeric_limits<std::size_t>::max());
// In a redis-server of its own; null (the reason on standard error) when
// none comes up.
std::unique_ptr<StoreWorld> redisWorld(StoreLimits limits);
