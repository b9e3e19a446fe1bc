/*
 * Records what an engine does to a peer and lets the test decide how writes and commands turn out.
 * The recorded state sits under one mutex, and watchers, write completions and command outcomes
 * are called with it released, so they may call back into the fake. Immediate outcomes go through
 * later, to post_ or to due_ for runDue; tell and completeWrites call their handlers directly on
 * the test's thread.
 */
#include "fake_peer.h"

#include <utility>

FakePeer::FakePeer(Post post, Watch watch) : post_(std::move(post)), watch_(std::move(watch)) {}

void FakePeer::later(std::function<void()> f) {
  if (post_) return post_(std::move(f));
  std::lock_guard lock(mutex_);
  due_.push_back(std::move(f));
}

void FakePeer::send(std::string text, std::function<void(bool)> written) {
  if (watch_.sent) watch_.sent(text);
  std::lock_guard lock(mutex_);
  sent_.push_back(std::move(text));
  if (written) writes_.push_back(std::move(written));
}

void FakePeer::close(std::uint16_t code, std::string reason) {
  if (watch_.closed) watch_.closed(code);
  std::lock_guard lock(mutex_);
  // A second close changes nothing on the wire: the first one is kept.
  if (!closed_) closed_ = Close{code, std::move(reason)};
  ++closes_;
}

void FakePeer::deliver(std::string command, std::function<void(Delivery)> told) {
  if (watch_.delivered) watch_.delivered(command);
  std::optional<Delivery> now;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
    if (disconnected_) {
      now = Delivery::undelivered;
    } else if (holding_) {
      held_.push_back(std::make_shared<std::function<void(Delivery)>>(std::move(told)));
    } else {
      now = Delivery::taken;
    }
  }
  // When the command was held, `told` has already been moved into held_ and `now` is empty, so the
  // moved-from handler is not used here.
  if (now) later([told = std::move(told), d = *now] { told(d); });
}

void FakePeer::hold(bool holding) {
  std::lock_guard lock(mutex_);
  holding_ = holding;
}

bool FakePeer::tell(Delivery outcome) {
  Told told;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return false;
    // The copied pointer keeps the handler alive past the pop and the unlock.
    told = held_.front();
    if (outcome != Delivery::unconfirmed) held_.pop_front();
  }
  (*told)(outcome);
  return true;
}

std::size_t FakePeer::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void FakePeer::disconnect() {
  std::lock_guard lock(mutex_);
  disconnected_ = true;
}

void FakePeer::completeWrites(std::uint64_t bits) {
  std::deque<std::function<void(bool)>> writes;
  bool failed;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole queue means a write begun by one of these callbacks waits for the next
    // call. With three writes and bits 0b101, the first and third succeed and the second fails.
    writes.swap(writes_);
    failed = disconnected_;
  }
  for (auto& written : writes) {
    written(!failed && (bits & 1));
    bits >>= 1;
  }
}

std::size_t FakePeer::runDue() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex_);
      if (due_.empty()) return ran;
      // Taken off the queue before it runs, so a callback may queue more, which this same loop
      // then runs.
      f = std::move(due_.front());
      due_.pop_front();
    }
    f();
    ++ran;
  }
}

std::vector<std::string> FakePeer::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::optional<FakePeer::Close> FakePeer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::string> FakePeer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::size_t FakePeer::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}
