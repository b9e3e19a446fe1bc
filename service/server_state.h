// What the parts of the server share: its configuration, the hub, the
// counters and the io_context whose one thread runs them all. The hub is
// only ever called from that thread, so nothing here takes a lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "hub.h"
#include "metrics.h"
#include "redis/redis_hub.h"
#include "server.h"

// A connection's place under the caps on connections, held by whatever
// serves it (the HTTP session, then its WebSocket) and given back when the
// last of them ends.
using ConnectionSlot = std::shared_ptr<void>;

struct Server::Impl {
  explicit Impl(ServerConfig c)
      : config(std::move(c)),
        clock(config.clock ? *config.clock : steadyClock),
        refusals(clock, metrics, config.refusalLogInterval),
        hub(clock, config.limits, refusals) {}

  // Declared in the order that lets each be destroyed safely: the hub holds
  // connections, so it goes before the io_context; TLS streams still pending
  // in the io_context refer to the TLS context, so that goes after it.
  ServerConfig config;
  SteadyClock steadyClock;
  Metrics metrics;
  const Clock& clock;
  RefusalLog refusals;
  std::optional<boost::asio::ssl::context> tls;
  // Connections open, in all and by addressGroup (hub.h); before the
  // io_context, whose pending handlers hold connections.
  std::size_t connections = 0;
  std::unordered_map<std::string, std::size_t> connectionsFrom;
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer acceptRetry{ioc};
  boost::asio::steady_timer sweepTimer{ioc};
  Hub hub;
  std::unique_ptr<RedisHub> redisHub;  // set when config.redis is: then the hub is unused
  std::atomic<std::size_t> webSockets{0};  // WebSocket connections in existence
  std::uint16_t port = 0;
  std::thread thread;
};

// Calls `f` with what holds the sessions: the RedisHub when they are shared
// through Redis, the Hub otherwise. Both take the WebSocket events alike.
template <class F>
void withSessions(Server::Impl& server, F&& f) {
  if (server.redisHub) {
    f(*server.redisHub);
  } else {
    f(server.hub);
  }
}
