// What the parts of the server share: its configuration, the hub, the
// counters and the io_context whose one thread runs them all. The hub is
// only ever called from that thread, so nothing here takes a lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "hub.h"
#include "metrics.h"
#include "redis/redis_hub.h"
#include "server.h"

struct Server::Impl {
  explicit Impl(ServerConfig c)
      : config(std::move(c)),
        hub(config.clock ? *config.clock : steadyClock, config.limits, metrics) {}

  // Declared in the order that lets each be destroyed safely: the hub holds
  // connections, so it goes before the io_context; TLS streams still pending
  // in the io_context refer to the TLS context, so that goes after it.
  ServerConfig config;
  SteadyClock steadyClock;
  Metrics metrics;
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer acceptRetry{ioc};
  boost::asio::steady_timer sweepTimer{ioc};
  Hub hub;
  std::unique_ptr<RedisHub> redisHub;  // set when config.redis is: then the hub is unused
  std::uint16_t port = 0;
  std::thread thread;
};
