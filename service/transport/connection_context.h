// What a connection (an HTTP session, then the WebSocket it may become)
// uses of the server, and nothing more: its limits and timings, the
// session engine, the refusal log and the counters, the count of
// WebSockets, the I/O threads that a session's WebSockets move to, and the
// TLS context. The listener and the server (server_state.h) own the rest.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "metrics.h"
#include "refusal_log.h"
#include "server.h"
#include "session_engine.h"

// A connection's place under the caps on connections, held by whatever
// serves it (the HTTP session, then its WebSocket) and given back when the
// last of them ends.
using ConnectionSlot = std::shared_ptr<void>;

struct ConnectionContext {
  const ServerConfig& config;
  Metrics& metrics;
  RefusalLog& refusals;
  // One per I/O thread; a plain WebSocket moves to its session's.
  const std::vector<std::unique_ptr<boost::asio::io_context>>& iocs;
  std::optional<boost::asio::ssl::context>& tls;
  SessionEngine* engine = nullptr;         // chosen before the first connection
  std::atomic<std::size_t> webSockets{0};  // WebSocket connections in existence
};

// A connection with frames queued that it may start writing.
class Writer {
 public:
  virtual void startWriting() = 0;

 protected:
  ~Writer() = default;
};

// Holds back the writes that a thread starts while it is inside the hub
// (withSessions) until the hub's lock is released: on loopback a write does
// the receiving side's work as well, and other threads would wait for it.
// Only the outermost WriteLater of a thread starts them, in the order given.
class WriteLater {
 public:
  WriteLater() : outermost_(!active_) { active_ = true; }
  WriteLater(const WriteLater&) = delete;
  WriteLater& operator=(const WriteLater&) = delete;
  ~WriteLater() {
    if (!outermost_) return;
    active_ = false;
    std::vector<std::shared_ptr<Writer>> writers;
    writers.swap(pending_);
    for (auto& writer : writers) writer->startWriting();
    writers.clear();
    if (pending_.empty()) pending_.swap(writers);  // keeps the room for next time
  }

  // Starts `writer` writing now, or when the outermost WriteLater of this
  // thread ends.
  static void start(std::shared_ptr<Writer> writer) {
    if (active_) {
      pending_.push_back(std::move(writer));
    } else {
      writer->startWriting();
    }
  }

 private:
  bool outermost_;
  static inline thread_local bool active_ = false;
  static inline thread_local std::vector<std::shared_ptr<Writer>> pending_;
};

// Calls `f` with the session engine, holding back the writes it starts
// until it returns.
template <class F>
void withSessions(ConnectionContext& server, F&& f) {
  WriteLater later;  // ends after the engine's call
  f(*server.engine);
}
