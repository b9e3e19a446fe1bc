// The server's I/O threads and its periodic sweep of expired sessions. The parts
// it starts: listener.h accepts, http_session.h reads requests, routes.h
// answers them, ws_connection.h serves the WebSockets.
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sched.h>
#include <sys/resource.h>

#include <thread>

#include "event_log.h"
#include "listener.h"
#include "server_state.h"

namespace {

void sweepLater(Server::Impl& s) {
  s.sweepTimer.expires_after(s.config.sweepInterval);
  s.sweepTimer.async_wait([&s](boost::system::error_code ec) {
    if (ec) return;
    s.context.engine->sweep();
    s.refusals.flush();
    sweepLater(s);
  });
}

// The cores this process may run on: all of the machine's, unless its
// affinity (taskset, a container's cpuset) allows fewer.
std::size_t usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  if (config.threads == 0) config.threads = usableCores();
  if (config.maxConnections == 0) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    config.maxConnections = connectionCap(files.rlim_cur);
  }
  auto impl = std::make_unique<Impl>(std::move(config));
  if (Status s = loadTls(*impl)) return std::unexpected(*s);
  if (Status s = listen(*impl)) return std::unexpected(*s);
  if (const auto& url = impl->config.redis) {
    const ServerConfig& c = impl->config;
    RedisHubConfig rc;
    rc.url = *url;
    rc.limits.pairingWait = std::chrono::duration_cast<std::chrono::milliseconds>(c.limits.pairingWait);
    rc.limits.tokensPerMinute = c.limits.tokensPerMinute;
    rc.limits.commandsPerSecond = c.limits.commandsPerSecond;
    rc.limits.waitingPerAddress = c.limits.waitingPerAddress;
    // A gap of half the timeout in every instance's beats is taken for
    // Redis being away (session_store.h), so each beats three times in it.
    rc.limits.instanceStale = std::max(c.redisInstanceTimeout, 3 * c.redisCheckInterval);
    rc.limits.instanceDead = c.redisPartitionLimit;
    rc.checkInterval = c.redisCheckInterval;
    rc.ackTimeout = c.redisAckTimeout;
    rc.relayDeadline = c.redisRelayDeadline;
    rc.lateCommandLimit = std::chrono::duration_cast<std::chrono::milliseconds>(c.limits.lateCommandLimit);
    rc.phoneFloodLimit = c.limits.phoneFloodLimit;
    rc.maxSessions = c.limits.maxSessions;
    rc.clock = c.clock;
    rc.takeoverGrace = std::chrono::duration_cast<std::chrono::milliseconds>(c.limits.takeoverGrace);
    impl->redisShards = std::make_unique<RedisShards>(impl->ioThreads(), rc, impl->refusals);
    impl->redisShards->start();
    impl->context.engine = impl->redisShards.get();
  }
  acceptConnections(*impl);
  sweepLater(*impl);
  for (auto& ioc : impl->iocs) {
    impl->threads.emplace_back([&ioc] {
      // An I/O thread other than the first may have nothing to do for a
      // while: it waits for connections until stopped.
      auto work = boost::asio::make_work_guard(*ioc);
      try {
        ioc->run();
      } catch (const std::exception& e) {
        logEvent("server_failed", {{"error", e.what()}});
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::threads() const { return impl_->iocs.size(); }

void Server::beginStop() {
  boost::asio::post(impl_->ioc, [s = impl_.get()] {
    // The engine first: once no connection is taken, it is stopping.
    s->context.engine->shutdown();
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    s->acceptRetry.cancel();
    s->sweepTimer.cancel();
  });
}

bool Server::drained() const { return impl_->context.webSockets == 0; }

void Server::stop() {
  if (impl_->threads.empty()) return;
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}
