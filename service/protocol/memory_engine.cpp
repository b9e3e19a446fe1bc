/*
 * Builds the process-wide engine: one clock, bus and set of sessions, and on each I/O thread a hub
 * that reaches them through its own store and broker. The limits are turned into one configuration
 * that all the hubs get, and the shards are started once the last is added. Base classes set the
 * order of construction, shared parts before shards and a hub's links before the hub.
 */
#include "memory_engine.h"

#include <limits>
#include <memory>

namespace {

StoreLimits storeLimits(const HubLimits& l) {
  StoreLimits s;
  s.pairingWait = std::chrono::duration_cast<std::chrono::milliseconds>(l.pairingWait);
  s.tokensPerMinute = l.tokensPerMinute;
  s.commandsPerSecond = l.commandsPerSecond;
  s.waitingPerAddress = l.waitingPerAddress;
  s.takeoverGrace = std::chrono::duration_cast<std::chrono::milliseconds>(l.takeoverGrace);
  return s;
}

SessionHubConfig hubConfig(const Clock& clock, const HubLimits& l) {
  SessionHubConfig c;
  c.limits = storeLimits(l);
  c.lateCommandLimit = std::chrono::duration_cast<std::chrono::milliseconds>(l.lateCommandLimit);
  c.phoneFloodLimit = l.phoneFloodLimit;
  c.takeoverGrace = c.limits.takeoverGrace;
  // The shared sessions cap them at /token; a thread holds any number.
  c.maxSessions = std::numeric_limits<std::size_t>::max();
  c.clock = &clock;
  c.sessionsEndWithProcess = true;
  return c;
}

}  // namespace

// The lambda looks at `heard` only when a message arrives, for the hub fills it later. No message
// may be handled on `ioc` before that.
MemoryLinks::MemoryLinks(MemorySessions& sessions, MemoryBus& bus, boost::asio::io_context& ioc,
                         std::string instance)
    : store(sessions, ioc, instance),
      bus(bus, ioc, instance, [this](std::string_view m) { heard(m); }) {}

MemoryHub::MemoryHub(boost::asio::io_context& ioc, const SessionHubConfig& config,
                     MemorySessions& sessions, MemoryBus& bus, std::string instance,
                     RefusalLog& refusals)
    : MemoryLinks(sessions, bus, ioc, std::move(instance)),
      SessionHub(ioc, config, store, MemoryLinks::bus, refusals) {
  // Set in the body because onBusMessage needs the SessionHub base, which is constructed after the
  // links.
  heard = [this](std::string_view m) { onBusMessage(m); };
}

MemoryParts::MemoryParts(const Clock& c, const HubLimits& limits)
    : clock(c), sessions(c, bus, storeLimits(limits), limits.maxSessions) {}

MemoryEngine::MemoryEngine(const std::vector<boost::asio::io_context*>& threads, const Clock& clock,
                           const HubLimits& limits, RefusalLog& refusals)
    : MemoryParts(clock, limits),
      ShardedEngine(refusals, std::numeric_limits<std::size_t>::max()) {
  SessionHubConfig config = hubConfig(clock, limits);
  for (std::size_t k = 0; k < threads.size(); ++k) {
    addShard(*threads[k], std::make_unique<MemoryHub>(*threads[k], config, sessions, bus,
                                                      "thread-" + std::to_string(k), refusals));
  }
  start();
}

void MemoryEngine::sweep() {
  sessions.sweep(clock.now());
  ShardedEngine::sweep();
}

void MemoryEngine::report(Metrics::Gauges& gauges, std::string&) {
  std::size_t live = sessions.live();
  // The live count takes in the paired sessions, so 10 live with 7 paired leaves 3 waiting. The
  // two are counted at different moments, and the test keeps the unsigned difference from wrapping
  // when paired is ahead. sessionsPaired must be filled in before this runs.
  gauges.sessionsWaiting = live > gauges.sessionsPaired ? live - gauges.sessionsPaired : 0;
}
