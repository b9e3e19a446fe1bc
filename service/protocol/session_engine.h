// Where the sessions live, as the router and the WebSockets see it: in this
// process's memory (memory_engine.h) or shared by several instances through
// Redis (redis/redis_shards.h). Both are the one phone protocol
// (session_hub.h) on each I/O thread (sharded_engine.h), over a store and a
// broker of their kind, with the same refusals and log events; a call whose
// answer needs the store gives it through `done`, never before the call
// returns, on the I/O thread that called.
//
// The server calls the WebSocket events on the I/O thread of the session's
// shard (shardOf), each inside a WriteLater (transport/connection_context.h); over TLS, on
// the thread that accepted the connection, and the engine hands each call
// over to its shard's thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics.h"
#include "peer.h"

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;

  using Opened = std::expected<std::string, Refusal>;
  // /token from `address`: a new session's token, or why not
  // (tokenRateLimited, waitingCap, sessionCap, storeUnavailable,
  // internalError).
  virtual void openSession(const std::string& address, std::function<void(Opened)> done) = 0;

  // /ws: holds the presenter's place on `token` for this instance, or says
  // why not (badToken, presenterTaken, storeUnavailable, serviceStopping).
  // When it was held, the caller accepts the WebSocket and calls
  // presenterJoining at once, which gives the place to the connection;
  // presenterJoined follows when the handshake is done, presenterLeft when
  // the connection ends (before the handshake was done, the session goes
  // back to waiting).
  virtual void reservePresenter(std::string_view token,
                                std::function<void(std::optional<Refusal>)> done) = 0;
  virtual void presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) = 0;
  virtual void presenterJoined(std::string_view token, const Peer* presenter) = 0;
  virtual void presenterLeft(std::string_view token, const Peer* presenter) = 0;
  // The presenter's PC stopped answering pings (`answering` false) within
  // the answer timeout, or answers again: its phone is told.
  virtual void presenterAnswering(std::string_view token, const Peer* presenter,
                                  bool answering) = 0;

  // Whether `token` names a session that has not ended or expired
  // (storeUnavailable when that cannot be known now).
  virtual void sessionLive(std::string_view token,
                           std::function<void(std::expected<bool, Refusal>)> done) = 0;

  // A message from a phone's WebSocket on `token` (the first one must be
  // its hello), and the end of that connection.
  virtual void phoneMessage(std::string_view token, const std::shared_ptr<Peer>& phone,
                            std::string_view text) = 0;
  virtual void phoneLeft(std::string_view token, const Peer* phone) = 0;

  // The shard of `token`'s session, from 0 to the number of I/O threads - 1.
  virtual std::size_t shardOf(std::string_view token) const = 0;

  // Called every sweep interval: ends what has run out.
  virtual void sweep() = 0;

  // The service is stopping: this instance's phones are told
  // ("service-stopped") and closed, its presenters closed with 1001.
  // From then on stopping() is true.
  virtual void shutdown() = 0;
  virtual bool stopping() const = 0;

  // The sessions and phones of this instance, for /metrics, and the
  // engine's own lines there (none for the in-memory one).
  virtual Metrics::Gauges gauges() = 0;
  virtual std::string renderMetrics() const { return {}; }
  // Both of these for /metrics, through `done`: on the calling thread, at
  // once or once each shard has answered on its own thread.
  virtual void readMetrics(std::function<void(Metrics::Gauges, std::string)> done) {
    done(gauges(), renderMetrics());
  }
};

// The shard of `token` among `shards`: one hash for both engines.
inline std::size_t tokenShard(std::string_view token, std::size_t shards) {
  return std::hash<std::string_view>{}(token) % shards;
}
