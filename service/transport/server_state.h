// The server's own state: its configuration, the listener's socket and
// the caps on connections, the session engine, the io_contexts of its I/O
// threads and their threads. A connection gets only its ConnectionContext
// (connection_context.h).
//
// Each connection lives on one I/O thread, its io_context's, and its own
// state needs no lock: an accepted connection goes to the next thread in
// turn, and a plain WebSocket moves to its session's thread at its upgrade
// (http_session.cpp). What connections share is guarded: each I/O thread
// runs a shard of the session engine of its own, which keeps no lock:
// every call is made on, or handed to, its shard's thread
// (sharded_engine.h), and a session's plain WebSockets are served there;
// the sessions kept in memory guard themselves (memory_sessions.h); the
// connection counts by connectionsMutex; the metrics, refusal log and event
// log guard themselves. The acceptor and the sweep timer live on the first
// I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "memory_engine.h"
#include "metrics.h"
#include "redis/redis_shards.h"
#include "server.h"
#include "connection_context.h"
#include "session_engine.h"

struct Server::Impl {
  // `c.threads` is the number of I/O threads, at least 1.
  explicit Impl(ServerConfig c)
      : config(std::move(c)),
        clock(config.clock ? *config.clock : steadyClock),
        refusals(clock, metrics, config.refusalLogInterval),
        iocs(makeIoContexts(config.threads)),
        ioc(*iocs.front()) {
    // The Redis engine starts with the server (Server::start); the one in
    // memory is there from the first.
    if (!config.redis) {
      memory = std::make_unique<MemoryEngine>(ioThreads(), clock, config.limits, refusals);
      context.engine = memory.get();
    }
  }

  // The io_contexts of the I/O threads, the first first.
  std::vector<boost::asio::io_context*> ioThreads() const {
    std::vector<boost::asio::io_context*> all;
    for (const auto& ioc : iocs) all.push_back(ioc.get());
    return all;
  }

  static std::vector<std::unique_ptr<boost::asio::io_context>> makeIoContexts(std::size_t n) {
    std::vector<std::unique_ptr<boost::asio::io_context>> all;
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
      all.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    return all;
  }

  // Declared in the order that lets each be destroyed safely: the hub holds
  // connections, so it goes before the io_context; TLS streams still pending
  // in the io_context refer to the TLS context, so that goes after it.
  ServerConfig config;
  SteadyClock steadyClock;
  Metrics metrics;
  const Clock& clock;
  RefusalLog refusals;
  std::optional<boost::asio::ssl::context> tls;
  // Connections open, in all and by addressGroup (peer.h); before the
  // io_contexts, whose pending handlers hold connections. Taken on the
  // first thread, given back on any.
  std::mutex connectionsMutex;
  std::size_t connections = 0;
  std::unordered_map<std::string, std::size_t> connectionsFrom;
  // What each connection uses; before the io_contexts as well.
  ConnectionContext context{config, metrics, refusals, iocs, tls};
  // One per I/O thread, each run by its thread alone; a connection is
  // served by one of them at a time.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  boost::asio::io_context& ioc;  // the first
  std::size_t nextIoc = 0;       // the one the next connection goes to (first thread only)
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer acceptRetry{ioc};
  boost::asio::steady_timer sweepTimer{ioc};
  // Where the sessions live: the one of these two that the configuration
  // asks for (Redis when config.redis is set), and context.engine names it.
  std::unique_ptr<MemoryEngine> memory;  // a shard per I/O thread
  std::unique_ptr<RedisShards> redisShards;  // a shard per I/O thread
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
};

