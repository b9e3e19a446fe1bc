/*
 * Runs several session hubs, each tied to the thread of its io_context, behind one engine. A call
 * picks a shard by the token's hash or by the calling thread, then runs in place if already on
 * that shard's thread; otherwise it is posted there with its own copies of the strings. Results
 * return through backTo, and at() hands out the hub, passing on a pending stop first. The shard
 * list is read without a lock, so it has to be complete before calls begin. What threads share
 * beyond it is the atomic stop flag and counters, and the last metrics under a mutex.
 */
#include "sharded_engine.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "token.h"

namespace asio = boost::asio;

namespace {

// `done` as called on the thread of `caller`: at once when it is called
// there, otherwise posted to it. Without a caller (not an I/O thread), on
// whichever thread calls it.
template <class... Args>
std::function<void(Args...)> backTo(asio::io_context* caller, std::function<void(Args...)> done) {
  if (!caller) return done;
  // Posting moves `done` out of the wrapper, so a wrapper serves a single call.
  return [caller, done = std::move(done)](Args... args) mutable {
    if (caller->get_executor().running_in_this_thread()) return done(std::move(args)...);
    asio::post(*caller, [done = std::move(done), ... args = std::move(args)]() mutable {
      done(std::move(args)...);
    });
  };
}

// A sample line's name (with its labels) and value, or nothing for any
// other line.
std::optional<std::pair<std::string_view, std::uint64_t>> sampleOf(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  // The last space splits the line, since a label value may hold spaces: `a{b="x y"} 3` gives the
  // name `a{b="x y"}` and 3.
  auto space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::string_view digits = line.substr(space + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits must be used up and fit 64 bits. "1.5" stops at the point and "-1" does not parse
  // as unsigned, so such lines count as no sample and pass through from the first shard unsummed.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{line.substr(0, space), value};
}

// A final newline yields no extra empty line, but a blank line in between is passed on: "a\n\nb\n"
// gives "a", "" and "b".
template <class F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    auto newline = text.find('\n');
    f(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

// Works in two passes: the first gathers totals by name over the shards, the second walks the
// first shard's text and swaps in the totals. A series that the first shard lacks is therefore
// left out. The map keys are views into `shards`, which outlives them.
std::string addUpShardMetrics(const std::vector<std::string>& shards) {
  if (shards.empty()) return {};
  std::unordered_map<std::string_view, std::uint64_t> sums;
  std::unordered_map<std::string_view, std::uint64_t> least;
  for (const std::string& text : shards) {
    eachLine(text, [&](std::string_view line) {
      if (auto sample = sampleOf(line)) {
        sums[sample->first] += sample->second;
        // Starts from the first value seen; a default of 0 would make every minimum 0.
        auto [it, added] = least.try_emplace(sample->first, sample->second);
        if (!added) it->second = std::min(it->second, sample->second);
      }
    });
  }
  std::string out;
  MetricsText lines{out};
  eachLine(shards.front(), [&](std::string_view line) {
    auto sample = sampleOf(line);
    if (!sample) {
      if (!line.empty()) lines.line(line);
      return;
    }
    // A link is up only where every shard has it up.
    bool isUp = sample->first.starts_with("clicker_redis_up{") || sample->first == "clicker_redis_up";
    // With links at 1 and 0 the result is 0, where the sum would claim 1; two counters at 2 and 5
    // give 7.
    lines.sample(sample->first, isUp ? least[sample->first] : sums[sample->first]);
  });
  return out;
}

ShardedEngine::ShardedEngine(RefusalLog& refusals, std::size_t maxPresenters)
    : refusals_(refusals), maxSessions_(maxPresenters) {}

// The order of these calls fixes the index k that tokens map to. The io_context is held by bare
// pointer and must outlive its use here.
void ShardedEngine::addShard(asio::io_context& thread, std::unique_ptr<SessionHub> hub) {
  shards_.push_back(Shard{&thread, std::move(hub)});
}

// Calls the hubs directly, without a hop to their threads.
void ShardedEngine::start() {
  for (auto& shard : shards_) shard.hub->start();
}

bool ShardedEngine::onThreadOf(std::size_t k) const {
  return shards_[k].thread->get_executor().running_in_this_thread();
}

std::optional<std::size_t> ShardedEngine::callingShard() const {
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    if (onThreadOf(k)) return k;
  }
  return std::nullopt;
}

// A shard that has not yet heard of the stop hears of it before any call:
// a message read on its thread after stopping() became true finds it stopped.
SessionHub& ShardedEngine::at(std::size_t k) {
  SessionHub& hub = *shards_[k].hub;
  if (stopping_.load() && !hub.stopping()) hub.shutdown();
  return hub;
}

template <class F>
void ShardedEngine::onShard(std::size_t k, F&& f) {
  // A call run in place does not wait behind work already posted to the shard.
  if (onThreadOf(k)) return f();
  asio::post(*shards_[k].thread, std::forward<F>(f));
}

std::size_t ShardedEngine::shardOf(std::string_view token) const {
  return tokenShard(token, shards_.size());
}

void ShardedEngine::openSession(const std::string& address, std::function<void(Opened)> done) {
  auto calling = callingShard();
  // Calls from outside take the shards in turn: with three, 0, 1, 2, 0. At least one shard must
  // exist.
  std::size_t k = calling ? *calling : nextShard_++ % shards_.size();
  asio::io_context* caller = calling ? shards_[k].thread : nullptr;
  onShard(k, [this, k, address, done = backTo(caller, std::move(done))] {
    at(k).openSession(address, done);
  });
}

bool ShardedEngine::takePlace() {
  std::size_t held = presenters_.load();
  do {
    // A failed exchange reloads `held`, so the cap is tested again on the fresh count. With a cap
    // of 10 and 9 held, two threads may both read 9; one makes it 10, the other then sees 10 and
    // is refused.
    if (held >= maxSessions_) return false;
  } while (!presenters_.compare_exchange_weak(held, held + 1));
  return true;
}

void ShardedEngine::reservePresenter(std::string_view tokenView,
                                   std::function<void(std::optional<Refusal>)> done) {
  auto calling = callingShard();
  std::size_t k = shardOf(tokenView);
  auto back = backTo(calling ? shards_[*calling].thread : nullptr, std::move(done));
  onShard(k, [this, k, token = std::string(tokenView), back = std::move(back)] {
    SessionHub& hub = at(k);
    // A stopping shard refuses it as such, whatever the cap.
    if (hub.stopping()) return hub.reservePresenter(token, back);
    if (!takePlace()) {
      refusals_.refuse(Refusal::sessionCap, "presenter_refused",
                       {{"reason", "session_cap"}, {"session", token.empty() ? "-" : tokenHash(token)}});
      // Posted even though this is the shard's thread, so that `back` does not run inside the
      // caller's own call to reservePresenter.
      return asio::post(*shards_[k].thread, [back] { back(Refusal::sessionCap); });
    }
    hub.reservePresenter(token, [this, back](std::optional<Refusal> refusal) {
      // The place was taken before the hub answered, so reservations on other shards already count
      // it; a refusal hands it back. After a success, presenterLeft does so.
      if (refusal) --presenters_;
      back(refusal);
    });
  });
}

void ShardedEngine::presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) {
  std::size_t k = shardOf(token);
  if (onThreadOf(k)) return at(k).presenterJoining(token, std::move(presenter));
  // The token is copied because the view may not outlive this call, and the shared_ptr keeps the
  // presenter alive until the handler runs.
  asio::post(*shards_[k].thread, [this, k, token = std::string(token),
                                  presenter = std::move(presenter)]() mutable {
    at(k).presenterJoining(token, std::move(presenter));
  });
}

void ShardedEngine::presenterJoined(std::string_view token, const Peer* presenter) {
  std::size_t k = shardOf(token);
  if (onThreadOf(k)) return at(k).presenterJoined(token, presenter);
  // The bare pointer keeps nothing alive. Posted from the same thread as presenterJoining, this
  // stays behind it in the shard's queue.
  asio::post(*shards_[k].thread,
             [this, k, token = std::string(token), presenter] {
               at(k).presenterJoined(token, presenter);
             });
}

// Every presenter's WebSocket ends here once, and each had its place
// reserved: the place goes back to the cap.
void ShardedEngine::presenterLeft(std::string_view token, const Peer* presenter) {
  // Drops at once on the calling thread, before the shard hears of it. The count is unsigned: a
  // call without a matching reservation at 0 would wrap it to the maximum and make takePlace
  // refuse everyone.
  --presenters_;
  std::size_t k = shardOf(token);
  if (onThreadOf(k)) return at(k).presenterLeft(token, presenter);
  asio::post(*shards_[k].thread,
             [this, k, token = std::string(token), presenter] {
               at(k).presenterLeft(token, presenter);
             });
}

void ShardedEngine::presenterAnswering(std::string_view token, const Peer* presenter,
                                     bool answering) {
  std::size_t k = shardOf(token);
  if (onThreadOf(k)) return at(k).presenterAnswering(token, presenter, answering);
  asio::post(*shards_[k].thread,
             [this, k, token = std::string(token), presenter, answering] {
               at(k).presenterAnswering(token, presenter, answering);
             });
}

void ShardedEngine::sessionLive(std::string_view token,
                              std::function<void(std::expected<bool, Refusal>)> done) {
  auto calling = callingShard();
  std::size_t k = calling ? *calling : shardOf(token);
  asio::io_context* caller = calling ? shards_[k].thread : nullptr;
  onShard(k, [this, k, token = std::string(token),
              done = backTo(caller, std::move(done))] { at(k).sessionLive(token, done); });
}

void ShardedEngine::phoneMessage(std::string_view token, const std::shared_ptr<Peer>& phone,
                               std::string_view text) {
  std::size_t k = shardOf(token);
  if (onThreadOf(k)) return at(k).phoneMessage(token, phone, text);
  asio::post(*shards_[k].thread, [this, k, token = std::string(token), phone,
                                  text = std::string(text)] {
    at(k).phoneMessage(token, phone, text);
  });
}

void ShardedEngine::phoneLeft(std::string_view token, const Peer* phone) {
  std::size_t k = shardOf(token);
  if (onThreadOf(k)) return at(k).phoneLeft(token, phone);
  // Queued behind phone messages posted earlier from the same thread, so the shard handles those
  // first.
  asio::post(*shards_[k].thread, [this, k, token = std::string(token), phone] {
    at(k).phoneLeft(token, phone);
  });
}

void ShardedEngine::sweep() {
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    onShard(k, [this, k] { at(k).sweep(); });
  }
}

void ShardedEngine::shutdown() {
  // Set before the posts, so that at() sees it when they run.
  stopping_ = true;
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    // Calling at() is the whole job, as it shuts the hub down. Shards on other threads may still
    // be running when this returns.
    onShard(k, [this, k] { at(k); });
  }
}

Metrics::Gauges ShardedEngine::gauges() {
  std::lock_guard lock(lastMutex_);
  return lastGauges_;
}

std::string ShardedEngine::renderMetrics() const {
  std::lock_guard lock(lastMutex_);
  return lastText_;
}

void ShardedEngine::readMetrics(std::function<void(Metrics::Gauges, std::string)> done) {
  struct Gathering {
    std::mutex mutex;
    std::size_t left;
    Metrics::Gauges sum;
    std::vector<std::string> texts;
    std::function<void(Metrics::Gauges, std::string)> done;
  };
  auto calling = callingShard();
  auto gathering = std::make_shared<Gathering>();
  // Set in full before the loop, because the calling shard's part runs in place and would
  // otherwise bring the count to 0 too early.
  gathering->left = shards_.size();
  // Sized up front so that a shard fills its own slot whatever order they finish in; slot 0 sets
  // the layout of the summed text.
  gathering->texts.resize(shards_.size());
  gathering->done = backTo(calling ? shards_[*calling].thread : nullptr, std::move(done));
  for (std::size_t k = 0; k < shards_.size(); ++k) {
    onShard(k, [this, k, gathering] {
      Metrics::Gauges g = at(k).gauges();
      std::string text = at(k).renderMetrics();
      std::unique_lock lock(gathering->mutex);
      gathering->sum.sessionsWaiting += g.sessionsWaiting;
      gathering->sum.sessionsPaired += g.sessionsPaired;
      gathering->sum.phones += g.phones;
      gathering->texts[k] = std::move(text);
      // The shard that finishes last does the totals: with three, the count goes 2, 1, 0, and the
      // first two return here.
      if (--gathering->left > 0) return;
      // Nobody else touches the gathering once the count is 0, and `done` should not run under the
      // lock.
      lock.unlock();
      std::string all = addUpShardMetrics(gathering->texts);
      // May alter both values in place, so it comes before they are stored and handed on;
      // gauges(), renderMetrics() and `done` then agree.
      report(gathering->sum, all);
      {
        std::lock_guard last(lastMutex_);
        lastGauges_ = gathering->sum;
        lastText_ = all;
      }
      gathering->done(gathering->sum, std::move(all));
    });
  }
}
