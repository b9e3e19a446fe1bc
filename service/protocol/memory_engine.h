// The sessions of one process, kept in its memory, on every I/O thread: the
// phone protocol (session_hub.h) on each thread, each thread an instance
// of its own on the process's bus (memory_bus.h), over the sessions they
// share (memory_sessions.h), behind the one SessionEngine the server sees
// (sharded_engine.h). The same protocol as over Redis, with nothing to
// install: a session's calls go to the thread of its token, where the
// server serves its WebSockets, so its commands stay on that thread.
//
// The caps: tokens per minute per address, sessions waiting per address
// group, and maxSessions sessions waiting or paired in all, each refused at
// /token (429, 429, 503).
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "clock.h"
#include "hub_limits.h"
#include "memory_bus.h"
#include "memory_session_store.h"
#include "memory_sessions.h"
#include "refusal_log.h"
#include "session_hub.h"
#include "sharded_engine.h"

// What one thread's hub speaks through, made before it.
struct MemoryLinks {
  MemoryLinks(MemorySessions& sessions, MemoryBus& bus, boost::asio::io_context& ioc,
              std::string instance);

  MemorySessionStore store;
  MemoryBroker bus;
  std::function<void(std::string_view)> heard;  // the bus's messages go there
};

class MemoryHub final : private MemoryLinks, public SessionHub {
 public:
  MemoryHub(boost::asio::io_context& ioc, const SessionHubConfig& config, MemorySessions& sessions,
            MemoryBus& bus, std::string instance, RefusalLog& refusals);

  // Nothing can fail between the instances of one process.
  std::string renderMetrics() const override { return {}; }
};

// The process's bus and sessions, made before the shards.
struct MemoryParts {
  MemoryParts(const Clock& clock, const HubLimits& limits);

  const Clock& clock;
  MemoryBus bus;
  MemorySessions sessions;
};

class MemoryEngine final : private MemoryParts, public ShardedEngine {
 public:
  // A shard on each of `threads` (shard k on threads[k]), started.
  MemoryEngine(const std::vector<boost::asio::io_context*>& threads, const Clock& clock,
               const HubLimits& limits, RefusalLog& refusals);

  // Ends what has run out (the phones of a session whose pairing wait did
  // are told), then the shards' own sweep.
  void sweep() override;

 private:
  // The sessions waiting counted by the shared sessions: a session has no
  // presenter's place on any thread until its presenter comes.
  void report(Metrics::Gauges& gauges, std::string&) override;
};
