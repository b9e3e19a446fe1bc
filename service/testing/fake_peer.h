// A WebSocket end as the phone protocol sees it (peer.h), for tests that
// drive an engine without sockets: it records every text sent and the
// close, and for a presenter every command given, whose outcome the test
// decides.
//
// Peer's contract holds: `told` (and `written`) are never called before the
// call that gave them returns, nor under the fake's lock. An outcome is
// given "at once" by handing it to `post` (an io_context's, say), or, when
// there is none, by queuing it until runDue. Thread-safe: an engine may call
// it from its own thread while the test reads it from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer.h"

class FakePeer final : public Peer {
 public:
  struct Close {
    std::uint16_t code = 0;
    std::string reason;
  };
  // Runs a callback later, never inside the call that hands it over.
  using Post = std::function<void(std::function<void()>)>;
  // Seen as each call comes, before it is recorded: checks a test adds.
  struct Watch {
    std::function<void(const std::string& text)> sent;
    std::function<void(std::uint16_t code)> closed;
    std::function<void(const std::string& command)> delivered;
  };

  explicit FakePeer(Post post = {}, Watch watch = {});

  void send(std::string text, std::function<void(bool)> written = {}) override;
  void close(std::uint16_t code, std::string reason) override;
  // Answered `taken` at once while not holding; held (until tell) while
  // holding; `undelivered` at once once the connection has ended.
  void deliver(std::string command, std::function<void(Delivery)> told) override;

  // From now on, commands wait for tell (true) or are taken at once (false).
  void hold(bool holding);
  // Tells the oldest command held `outcome`. After unconfirmed it stays
  // held, as the PC may still press it; any other outcome is its last.
  // False when no command is held.
  bool tell(Delivery outcome);
  std::size_t held() const;

  // The connection has ended (the other side went, or the test says so):
  // writes still under way fail, and commands given from now on are
  // undelivered.
  void disconnect();
  // Completes the writes under way, in order: the i-th one written whole
  // when bit i of `bits` is set (none once disconnected).
  void completeWrites(std::uint64_t bits = ~std::uint64_t{0});

  // Runs the outcomes queued for want of `post`; how many it ran (those they
  // queue in turn included).
  std::size_t runDue();

  std::vector<std::string> sent() const;
  std::optional<Close> closed() const;  // the first close
  std::size_t closes() const;           // how many times it was closed
  std::vector<std::string> commands() const;  // every one given by deliver, in order

 private:
  // Shared, not copied: an outcome's handler keeps state between calls
  // (taken after unconfirmed is told as late).
  using Told = std::shared_ptr<std::function<void(Delivery)>>;
  void later(std::function<void()> f);  // under no lock

  Post post_;
  Watch watch_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::string> sent_;
  std::optional<Close> closed_;
  std::size_t closes_ = 0;
  std::vector<std::string> commands_;
  std::deque<Told> held_;
  std::deque<std::function<void(bool)>> writes_;
  std::deque<std::function<void()>> due_;
  bool holding_ = false;
  bool disconnected_ = false;
};
