// The sessions on every I/O thread: a SessionHub (session_hub.h) on each
// thread's io_context, each an instance of its own (over Redis: its own id,
// connections, heartbeat and bus channel, redis/redis_shards.h; in memory:
// its own address on the process's bus, memory_engine.h), behind the one
// SessionEngine that the server sees. A session's calls go to the shard of its token
// (tokenShard, as in memory), whose thread is the one the server serves the
// session's plain WebSockets on: a session's presenter and phones on one
// process meet on one shard, and its commands stay on one thread there.
// Sessions whose two ends are on different processes, or on two shards of
// processes with unlike thread counts, cross Redis as between any two
// instances.
//
// Each shard's hub keeps no lock, so it is only ever called on its own
// thread: a call made on another (a TLS WebSocket stays on the thread that
// accepted it; routing runs on whichever thread read the request; the stop
// and the sweep on the first) is posted to the shard's io_context, in the
// order made, and a `done` is posted back to the thread that called, when
// that is an I/O thread. /token and the phone's session lookup go to the
// calling thread's own shard (any shard may answer them), so that they hop
// no thread.
//
// A cap on presenters (maxPresenters) counts those of every shard together:
// a presenter's place is counted from its reservation until its WebSocket
// ends. /metrics (readMetrics) reads each shard on its thread and adds them
// up: the gauges and counters summed, and a Redis link up only when it is
// up on every shard.
#pragma once

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_hub.h"
#include "refusal_log.h"
#include "session_engine.h"

class ShardedEngine : public SessionEngine {
 public:
  // No shard yet (see addShard); `maxPresenters` caps the presenters of
  // all of them.
  ShardedEngine(RefusalLog& refusals, std::size_t maxPresenters);
  ShardedEngine(const ShardedEngine&) = delete;
  ShardedEngine& operator=(const ShardedEngine&) = delete;

  // Starts every shard; before the threads run, or on the first.
  void start();

  void openSession(const std::string& address, std::function<void(Opened)> done) override;
  void reservePresenter(std::string_view token,
                        std::function<void(std::optional<Refusal>)> done) override;
  void presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) override;
  void presenterJoined(std::string_view token, const Peer* presenter) override;
  void presenterLeft(std::string_view token, const Peer* presenter) override;
  void presenterAnswering(std::string_view token, const Peer* presenter, bool answering) override;
  void sessionLive(std::string_view token,
                   std::function<void(std::expected<bool, Refusal>)> done) override;
  void phoneMessage(std::string_view token, const std::shared_ptr<Peer>& phone,
                    std::string_view text) override;
  void phoneLeft(std::string_view token, const Peer* phone) override;
  std::size_t shardOf(std::string_view token) const override;
  void sweep() override;
  // Every shard is told, each on its thread; stopping() is true at once.
  void shutdown() override;
  bool stopping() const override { return stopping_.load(); }

  // What readMetrics last gathered (nothing before the first): a shard's
  // state can only be read on its own thread.
  Metrics::Gauges gauges() override;
  std::string renderMetrics() const override;
  void readMetrics(std::function<void(Metrics::Gauges, std::string)> done) override;

  std::size_t shards() const { return shards_.size(); }

 protected:
  // Shard k (k from 0, in the order added) is `hub`, on `thread`: by the
  // constructor of a kind of shards, before any call.
  void addShard(boost::asio::io_context& thread, std::unique_ptr<SessionHub> hub);
  // The gauges the shards gathered, and the lines they rendered, as the
  // engine reports them (by default as they are).
  virtual void report(Metrics::Gauges&, std::string&) {}

 private:
  struct Shard {
    boost::asio::io_context* thread;
    std::unique_ptr<SessionHub> hub;
  };
  std::vector<Shard> shards_;

  // Whether the calling thread is shard `k`'s.
  bool onThreadOf(std::size_t k) const;
  // The shard whose thread is calling, or none (not an I/O thread).
  std::optional<std::size_t> callingShard() const;
  // Runs `f` on shard `k`'s thread: now when called there, else posted.
  template <class F>
  void onShard(std::size_t k, F&& f);
  // Shard `k`'s hub, on its thread (see shutdown).
  SessionHub& at(std::size_t k);
  // Takes a presenter's place under the cap; false when it is full.
  bool takePlace();

  RefusalLog& refusals_;
  std::size_t maxSessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> presenters_{0};  // reserved, their WebSockets not ended
  std::atomic<std::size_t> nextShard_{0};   // for calls from outside the I/O threads

  mutable std::mutex lastMutex_;
  Metrics::Gauges lastGauges_;
  std::string lastText_;
};

// The lines of several shards' renderMetrics as one: the lines of the
// first, each sample's value the sum of the shards' (the least of them for
// clicker_redis_up). Exposed for its test.
std::string addUpShardMetrics(const std::vector<std::string>& shards);
