// The phone protocol (session_hub.h) as one table of scripts, each played against
// every engine without sockets: the one in memory, and RedisHub on a real
// redis-server, with the presenter and the phone on one instance and on two
// (the command then goes through Redis and back). A script is a list of
// steps: what the presenter and the phones do, the clock, the outcome of a
// command given to the presenter; and what each peer must then have been
// sent, given and closed with. Actions in a row are done one right behind
// the other; before the action that follows expectations, the engines run
// until the peers are as the table says (at once for memory; until the
// messages arrived, or a timeout, for Redis), and the first point at which
// they are not is the failure. The transport's part is played too: a peer
// the engine closed is then gone (phoneLeft, presenterLeft).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "fake_peer.h"
#include "memory_engine.h"
#include "metrics.h"
#include "redis/redis_hub.h"
#include "refusal_log.h"
#include "test_redis_server.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Whether the Redis engine shares a takeover between instances: until it
// does, it refuses the asking phone "claimed", and the rows marked
// `takeover` are expected to differ on Redis. Switched on with that work.
constexpr bool redisSharesTakeover = true;

// The limits of every engine in the table: small, so that a few messages
// reach them.
constexpr std::size_t commandsPerSecond = 5;
constexpr std::size_t floodLimit = 4;
constexpr auto takeoverGrace = 60s;
constexpr auto lateCommandLimit = 3s;
constexpr auto pairingWait = 10min;

// The presenter and the phones of a script.
enum Who { P, A, B, C, D };
constexpr int peerCount = 5;

struct Step {
  enum class Kind {
    // Actions.
    open,             // the session's token (/token)
    reserve,          // the presenter's place held (/ws checks passed)
    joining,          // the presenter's connection given the place
    joined,           // its handshake done
    presenter,        // all three
    presenterLeaves,  // its connection ended
    answering,        // its PC stopped answering pings (`flag` false) or answers again
    say,              // phone `who` sends `text` (on `token` when given)
    leaves,           // phone `who`'s connection ended
    hold,             // the presenter holds the commands given from now on
    tell,             // the oldest held command's outcome
    advance,          // the clock moves `by` (and Hub sweeps)
    shutdown,         // the service stops
    // What the peers must have been given by now.
    sent,     // `who` was sent `text` (JSON, compared as such)
    closed,   // `who` was closed with `code`
    pressed,  // the presenter was given the command `text`
  };
  Kind kind;
  Who who = P;
  std::string text{};
  std::string token{};
  Delivery outcome = Delivery::taken;
  Clock::duration by{};
  bool flag = false;
  std::uint16_t code = 0;

  bool expectation() const { return kind >= Kind::sent; }
};
using K = Step::Kind;

Step open() { return {.kind = K::open}; }
Step reserve() { return {.kind = K::reserve}; }
Step joining() { return {.kind = K::joining}; }
Step joined() { return {.kind = K::joined}; }
Step presenter() { return {.kind = K::presenter}; }
Step presenterLeaves() { return {.kind = K::presenterLeaves}; }
Step answering(bool yes) { return {.kind = K::answering, .flag = yes}; }
Step say(Who w, std::string text, std::string token = {}) {
  return {.kind = K::say, .who = w, .text = std::move(text), .token = std::move(token)};
}
Step hello(Who w) { return say(w, R"({"type":"hello"})"); }
Step leaves(Who w) { return {.kind = K::leaves, .who = w}; }
Step hold() { return {.kind = K::hold}; }
Step tell(Delivery d) { return {.kind = K::tell, .outcome = d}; }
Step advance(Clock::duration by) { return {.kind = K::advance, .by = by}; }
Step shutdown() { return {.kind = K::shutdown}; }
Step sent(Who w, std::string text) { return {.kind = K::sent, .who = w, .text = std::move(text)}; }
Step closed(Who w, std::uint16_t code) { return {.kind = K::closed, .who = w, .code = code}; }
Step pressed(std::string command) { return {.kind = K::pressed, .text = std::move(command)}; }

// A phone's texts; "$1", "$2"... stand for the claim secrets in the order
// the phones were first given them.
std::string command(int id, const char* name, std::optional<int> at = {}) {
  json j{{"type", "command"}, {"id", id}, {"name", name}};
  if (at) j["at"] = *at;
  return j.dump();
}
const char* ping = R"({"type":"ping"})";
const char* pong = R"({"type":"pong"})";
std::string ack(int id, bool late = false) {
  json j{{"type", "ack"}, {"id", id}};
  if (late) j["late"] = true;
  return j.dump();
}
std::string rejected(int id, const char* reason) {
  return json{{"type", "rejected"}, {"id", id}, {"reason", reason}}.dump();
}
std::string welcome(const char* claim, bool presenter) {
  return json{{"type", "welcome"}, {"claim", claim}, {"presenter", presenter}}.dump();
}
const char* presenterThere = R"({"type":"presenter","connected":true})";
std::string ended(const char* reason) { return json{{"type", "ended"}, {"reason", reason}}.dump(); }
const char* refusedClaimed = R"({"type":"refused","reason":"claimed","grace":60000})";

struct Case {
  const char* name;
  std::vector<Step> steps;
  // It needs a takeover: on Redis, expected to differ until
  // redisSharesTakeover.
  bool takeover = false;
  // Where the Redis engine differs today for another reason, what differs:
  // its Redis runs are expected to differ (and fail once they no longer do).
  const char* redisDiffers = nullptr;
  // Why it cannot run on Redis at all.
  const char* redisSkip = nullptr;
};

// The table.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // The claim.
      {"FirstHelloClaimsTheSession",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(A, command(1, "SlideNext")), pressed("SlideNext"), sent(A, ack(1))}},
      {"PhoneBeforeThePresenterHearsOfIt",
       {open(), hello(A), sent(A, welcome("$1", false)), say(A, command(1, "SlideNext")),
        sent(A, rejected(1, "no-presenter")), reserve(), joining(),
        say(A, command(2, "SlideNext")), sent(A, rejected(2, "no-presenter")), joined(),
        sent(A, presenterThere), say(A, command(3, "Exit")), pressed("Exit"), sent(A, ack(3))}},
      {"CommandRightBehindTheHello",
       {open(), presenter(), hello(A), say(A, command(1, "SlideNext")), say(A, ping),
        sent(A, welcome("$1", true)), pressed("SlideNext"), sent(A, pong), sent(A, ack(1))}},
      {"ReturningPhoneReplacesTheOldConnection",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(B, R"({"type":"hello","claim":"$1"})"), sent(B, welcome("$1", true)),
        closed(A, 4002), say(B, command(1, "SlidePreviously")), pressed("SlidePreviously"),
        sent(B, ack(1))}},
      {"PhoneThatLeftComesBackWithItsSecret",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), leaves(A),
        say(B, R"({"type":"hello","claim":"$1"})"), sent(B, welcome("$1", true)),
        say(B, command(1, "SlideNext")), pressed("SlideNext"), sent(B, ack(1))}},
      {"PhoneWithoutTheSecretIsRefused",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), hello(B),
        sent(B, refusedClaimed), closed(B, 4001), say(C, R"({"type":"hello","claim":"wrong"})"),
        sent(C, refusedClaimed), closed(C, 4001), say(A, ping), sent(A, pong)}},
      {"FirstMessageMustBeAHello",
       {open(), presenter(), say(A, command(1, "SlideNext")), closed(A, 1008), say(B, ping),
        closed(B, 1008), say(C, "not json"), closed(C, 1008), hello(D),
        sent(D, welcome("$1", true))}},
      {"AfterTheHelloABadMessageCloses",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(A, R"({"type":"command","name":"SlideNext"})"), closed(A, 1008)}},
      // Commands.
      {"EachOfTheFiveCommandsPressed",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(A, command(1, "PlayFromPresentSlide")), say(A, command(2, "PlayFromFirstSlide")),
        say(A, command(3, "SlideNext")), say(A, command(4, "SlidePreviously")),
        say(A, command(5, "Exit")), pressed("PlayFromPresentSlide"), pressed("PlayFromFirstSlide"),
        pressed("SlideNext"), pressed("SlidePreviously"), pressed("Exit"), sent(A, ack(1)),
        sent(A, ack(2)), sent(A, ack(3)), sent(A, ack(4)), sent(A, ack(5))}},
      {"UnknownCommandRejected",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), say(A, command(4, "F5")),
        sent(A, rejected(4, "unknown-command")), say(A, command(5, "slidenext")),
        sent(A, rejected(5, "unknown-command"))}},
      {"OverTheRateRejectedThenFloodingCloses",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), say(A, ping),
        say(A, ping), say(A, ping), say(A, ping), say(A, ping), sent(A, pong), sent(A, pong),
        sent(A, pong), sent(A, pong), sent(A, pong), say(A, command(1, "SlideNext")),
        sent(A, rejected(1, "rate-limited")), advance(1s), say(A, command(2, "SlideNext")),
        pressed("SlideNext"), sent(A, ack(2)), say(A, ping), say(A, ping), say(A, ping),
        say(A, ping), sent(A, pong), sent(A, pong), sent(A, pong), sent(A, pong),
        // Over the rate from here: pings go unanswered, the fourth in a row closes.
        say(A, ping), say(A, ping), say(A, ping), say(A, ping), closed(A, 1008)}},
      {"LateCommandRejected",
       {open(), presenter(), say(A, R"({"type":"hello","at":1000})"),
        sent(A, welcome("$1", true)), advance(2s), say(A, command(1, "SlideNext", 3000)),
        pressed("SlideNext"), sent(A, ack(1)), advance(4s),
        say(A, command(2, "SlideNext", 3000)), sent(A, rejected(2, "late")),
        // Measured from its quickest message, a tap on time is pressed again.
        say(A, command(3, "SlideNext", 7000)), pressed("SlideNext"), sent(A, ack(3))}},
      {"EachDeliveryOutcomeTold",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), hold(),
        say(A, command(1, "SlideNext")), pressed("SlideNext"), tell(Delivery::unconfirmed),
        sent(A, R"({"type":"unconfirmed","id":1})"), tell(Delivery::taken),
        sent(A, ack(1, /*late=*/true)), say(A, command(2, "SlideNext")), pressed("SlideNext"),
        tell(Delivery::taken), sent(A, ack(2)), say(A, command(3, "SlideNext")),
        pressed("SlideNext"), tell(Delivery::undelivered), sent(A, rejected(3, "undelivered")),
        say(A, command(4, "SlideNext")), pressed("SlideNext"), tell(Delivery::busy),
        sent(A, rejected(4, "busy")), say(A, command(5, "SlideNext")), pressed("SlideNext"),
        tell(Delivery::stalled), sent(A, rejected(5, "presenter-stalled"))}},
      {"PresenterAnsweringTold",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), answering(false),
        sent(A, R"({"type":"presenter","connected":true,"answering":false})"), answering(true),
        sent(A, R"({"type":"presenter","connected":true,"answering":true})")}},
      {"RepeatedAnsweringToldOnce",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), answering(false),
        sent(A, R"({"type":"presenter","connected":true,"answering":false})"),
        answering(false), answering(true),
        sent(A, R"({"type":"presenter","connected":true,"answering":true})"), answering(true)},
       false},
      {"WelcomeSaysThePcDoesNotAnswer",
       {open(), presenter(), answering(false), hello(A),
        sent(A, R"({"type":"welcome","claim":"$1","presenter":true,"answering":false})")},
       false},
      // The end of a session.
      {"PresenterLeavesThePhoneIsToldAndClosed",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), presenterLeaves(),
        sent(A, ended("presenter-gone")), closed(A, 4000)}},
      {"PresenterHandshakeFailedTheSessionWaitsAgain",
       {open(), hello(A), sent(A, welcome("$1", false)), reserve(), joining(), presenterLeaves(),
        presenter(), sent(A, presenterThere), say(A, command(1, "SlideNext")),
        pressed("SlideNext"), sent(A, ack(1))}},
      {"PhoneAfterTheEndIsToldTheSessionEnded",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), presenterLeaves(),
        sent(A, ended("presenter-gone")), closed(A, 4000), hello(B), sent(B, ended("presenter-gone")),
        closed(B, 4000)},
       false},
      {"PhoneOnAnUnknownTokenIsToldTheSessionEnded",
       {open(), say(A, R"({"type":"hello"})", "AAAAAAAAAAAAAAAAAAAAAA"), sent(A, ended("expired")),
        closed(A, 4000)}},
      {"PairingWaitRunsOut",
       {open(), hello(A), sent(A, welcome("$1", false)), advance(pairingWait),
        sent(A, ended("expired")), closed(A, 4000)},
       false, nullptr, "Redis times the pairing wait by its own clock"},
      {"ShutdownTellsThePhonesAndClosesThePresenter",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), shutdown(),
        sent(A, ended("service-stopped")), closed(A, 4000), closed(P, 1001)}},
      {"PhoneAfterShutdownIsToldTheServiceStopped",
       {open(), presenter(), shutdown(), closed(P, 1001), hello(A),
        sent(A, ended("service-stopped")), closed(A, 4000)},
       false,
       "over Redis a phone that comes after the stop is closed 1001 with nothing said, so that it "
       "connects again to another instance"},
      // Takeover.
      {"TakeoverAllowed",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(B, R"({"type":"hello","takeover":true})"), sent(A, R"({"type":"takeover-request"})"),
        sent(B, R"({"type":"takeover-waiting","wait":60000,"asked":true})"),
        say(A, R"({"type":"takeover-answer","allow":true})"), sent(A, R"({"type":"taken-over"})"),
        closed(A, 4002), sent(B, welcome("$2", true)), say(B, command(1, "SlideNext")),
        pressed("SlideNext"), sent(B, ack(1)), say(C, R"({"type":"hello","claim":"$1"})"),
        sent(C, refusedClaimed), closed(C, 4001)},
       true},
      {"TakeoverDenied",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(B, R"({"type":"hello","takeover":true})"), sent(A, R"({"type":"takeover-request"})"),
        sent(B, R"({"type":"takeover-waiting","wait":60000,"asked":true})"),
        say(A, R"({"type":"takeover-answer","allow":false})"),
        sent(B, R"({"type":"refused","reason":"denied"})"), closed(B, 4001),
        say(A, command(1, "SlideNext")), pressed("SlideNext"), sent(A, ack(1))},
       true},
      {"TakeoverAfterTheGrace",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), leaves(A), advance(20s),
        say(B, R"({"type":"hello","takeover":true})"),
        sent(B, R"({"type":"takeover-waiting","wait":40000,"asked":false})"), advance(10s),
        say(B, ping), sent(B, R"({"type":"takeover-waiting","wait":30000,"asked":false})"),
        advance(30s), sent(B, welcome("$2", true)), say(C, R"({"type":"hello","claim":"$1"})"),
        sent(C, refusedClaimed), closed(C, 4001)},
       true, nullptr, "Redis times the takeover's grace by its own clock"},
      {"TakeoverAskedOfTheReturningController",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)), leaves(A),
        say(B, R"({"type":"hello","takeover":true})"),
        sent(B, R"({"type":"takeover-waiting","wait":60000,"asked":false})"),
        say(C, R"({"type":"hello","claim":"$1"})"), sent(C, welcome("$1", true)),
        sent(C, R"({"type":"takeover-request"})"),
        say(C, R"({"type":"takeover-answer","allow":false})"),
        sent(B, R"({"type":"refused","reason":"denied"})"), closed(B, 4001)},
       true},
      {"TakeoverWithdrawnAndReplaced",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(B, R"({"type":"hello","takeover":true})"), sent(A, R"({"type":"takeover-request"})"),
        sent(B, R"({"type":"takeover-waiting","wait":60000,"asked":true})"),
        say(C, R"({"type":"hello","takeover":true})"),
        sent(B, R"({"type":"refused","reason":"claimed"})"), closed(B, 4001),
        sent(A, R"({"type":"takeover-request"})"),
        sent(C, R"({"type":"takeover-waiting","wait":60000,"asked":true})"), leaves(C),
        sent(A, R"({"type":"takeover-withdrawn"})")},
       true},
      {"TakeoverCandidateSendingAnythingButPingsIsClosed",
       {open(), presenter(), hello(A), sent(A, welcome("$1", true)),
        say(B, R"({"type":"hello","takeover":true})"), sent(A, R"({"type":"takeover-request"})"),
        sent(B, R"({"type":"takeover-waiting","wait":60000,"asked":true})"),
        say(B, command(1, "SlideNext")), closed(B, 1008), sent(A, R"({"type":"takeover-withdrawn"})")},
       true},
  };
  return table;
}

// The engines a script runs against.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual SessionEngine& presenterSide() = 0;
  virtual SessionEngine& phoneSide() = 0;
  // How a fake peer gives an outcome "at once"; none: the script runs them.
  virtual FakePeer::Post post() = 0;
  // Runs the engines until `done` holds (or `limit` passes); done().
  virtual bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;
  // Runs them a little longer, for what should not come.
  virtual void quiet() = 0;
  virtual void advance(Clock::duration by) = 0;
  ManualClock clock;
};

// A rig whose engines run on one io_context, which the test runs.
class IoRig : public Rig {
 public:
  FakePeer::Post post() override {
    return [this](std::function<void()> f) { boost::asio::post(ioc_, std::move(f)); };
  }
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    return runUntil(ioc_, done, limit);
  }
  void quiet() override {
    ioc_.restart();
    ioc_.run_for(200ms);
  }

 protected:
  boost::asio::io_context ioc_;
};

class MemoryRig final : public IoRig {
 public:
  MemoryRig() : refusals_(clock, metrics_, 10s), engine_({&ioc_}, clock, limits(), refusals_) {}
  SessionEngine& presenterSide() override { return engine_; }
  SessionEngine& phoneSide() override { return engine_; }
  // What was asked before happens before the clock moves.
  void advance(Clock::duration by) override {
    ioc_.restart();
    ioc_.poll();
    clock.advance(by);
    engine_.sweep();
  }

 private:
  static HubLimits limits() {
    HubLimits l;
    l.pairingWait = pairingWait;
    l.commandsPerSecond = commandsPerSecond;
    l.phoneFloodLimit = floodLimit;
    l.takeoverGrace = takeoverGrace;
    l.lateCommandLimit = lateCommandLimit;
    return l;
  }
  Metrics metrics_;
  RefusalLog refusals_;
  MemoryEngine engine_;
};

class RedisRig final : public IoRig {
 public:
  // The presenter on one instance and the phones on another, or both on one.
  explicit RedisRig(bool twoInstances) : refusals_(clock, metrics_, 10s) {
    redis_ = RedisServerProcess::start();
    if (!redis_) return;
    for (int i = 0; i < (twoInstances ? 2 : 1); ++i) {
      hubs_.push_back(std::make_unique<RedisHub>(ioc_, config(), refusals_));
      hubs_.back()->start();
    }
    ready_ = runUntil(ioc_, [&] {
      for (auto& hub : hubs_) {
        std::string text = hub->renderMetrics();
        if (text.find("clicker_redis_up{link=\"commands\"} 1") == std::string::npos ||
            text.find("clicker_redis_up{link=\"bus\"} 1") == std::string::npos) {
          return false;
        }
      }
      return true;
    });
  }
  bool ready() const { return ready_; }

  SessionEngine& presenterSide() override { return *hubs_.front(); }
  SessionEngine& phoneSide() override { return *hubs_.back(); }
  void advance(Clock::duration by) override { clock.advance(by); }

 private:
  RedisHubConfig config() {
    RedisHubConfig c;
    c.url = *parseRedisUrl(redis_->url());
    c.limits.pairingWait = pairingWait;
    c.limits.commandsPerSecond = commandsPerSecond;
    c.phoneFloodLimit = floodLimit;
    c.takeoverGrace = takeoverGrace;
    c.lateCommandLimit = lateCommandLimit;
    c.clock = &clock;
    return c;
  }
  std::unique_ptr<RedisServerProcess> redis_;
  Metrics metrics_;
  RefusalLog refusals_;
  std::vector<std::unique_ptr<RedisHub>> hubs_;
  bool ready_ = false;
};

// One script played on a rig.
class Play {
 public:
  Play(Rig& rig, std::chrono::milliseconds patience) : rig_(rig), patience_(patience) {
    for (auto& peer : peers_) peer = std::make_shared<FakePeer>(rig.post());
  }

  // Empty when every step went as the table says; else what differed first.
  std::string run(const std::vector<Step>& steps) {
    bool expected = false;  // expectations came since the last check
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      if (step.expectation()) {
        expect(step);
        expected = true;
        continue;
      }
      // Actions in a row go one right behind the other, as a phone's
      // messages do when it does not wait for the answers.
      if (expected) {
        expected = false;
        if (std::string d = check(); !d.empty()) return "before step " + std::to_string(i) + ": " + d;
      }
      if (std::string d = act(step); !d.empty()) return "at step " + std::to_string(i) + ": " + d;
    }
    if (std::string d = check(); !d.empty()) return "at the end: " + d;
    rig_.quiet();
    drain();
    if (std::string d = compare(); !d.empty()) return "afterwards: " + d;
    return {};
  }

 private:
  static constexpr char names[] = "PABCD";

  FakePeer& peer(Who w) { return *peers_[w]; }
  SessionEngine& engineOf(Who w) { return w == P ? rig_.presenterSide() : rig_.phoneSide(); }

  void expect(const Step& step) {
    Expected& e = expected_[step.who];
    switch (step.kind) {
      case K::sent: e.sent.push_back(json::parse(step.text)); break;
      case K::closed: e.close = step.code; break;
      case K::pressed: e.commands.push_back(step.text); break;
      default: break;
    }
  }

  // Runs the engines until the peers are as expected so far; then, as the
  // transport does, ends the connections the engines closed.
  std::string check() {
    rig_.settle([&] { return drain(), compare().empty(); }, patience_);
    std::string d = compare();
    if (!d.empty()) return d;
    for (int w = 0; w < peerCount; ++w) {
      if (left_[w] || !peers_[w]->closed()) continue;
      left_[w] = true;
      peers_[w]->disconnect();
      if (w == P) {
        rig_.presenterSide().presenterLeft(token_, peers_[w].get());
      } else {
        rig_.phoneSide().phoneLeft(token_, peers_[w].get());
      }
    }
    return {};
  }

  // Runs the outcomes the fakes queued (those of a rig without `post`).
  void drain() {
    for (bool ran = true; ran;) {
      ran = false;
      for (auto& peer : peers_) ran = peer->runDue() > 0 || ran;
    }
  }

  // A text as the table writes it: each claim secret by the order the
  // phones were first given it.
  json labelled(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return text;
    if (j.is_object() && j.contains("claim") && j["claim"].is_string()) {
      std::string secret = j["claim"];
      auto it = labels_.find(secret);
      if (it == labels_.end()) {
        it = labels_.emplace(secret, "$" + std::to_string(labels_.size() + 1)).first;
      }
      j["claim"] = it->second;
    }
    return j;
  }
  std::string withSecrets(std::string text) {
    for (const auto& [secret, label] : labels_) {
      for (std::size_t at; (at = text.find("\"" + label + "\"")) != std::string::npos;) {
        text.replace(at + 1, label.size(), secret);
      }
    }
    return text;
  }

  std::string compare() {
    std::ostringstream out;
    for (int w = 0; w < peerCount; ++w) {
      const Expected& e = expected_[w];
      std::vector<json> sent;
      for (const auto& text : peers_[w]->sent()) sent.push_back(labelled(text));
      auto close = peers_[w]->closed();
      std::optional<std::uint16_t> code;
      if (close) code = close->code;
      std::vector<std::string> commands = peers_[w]->commands();
      std::size_t closes = peers_[w]->closes();
      if (closes > 1) out << names[w] << " was closed " << closes << " times. ";
      if (sent == e.sent && code == e.close && commands == e.commands) continue;
      out << names[w] << " was sent [";
      for (const auto& j : sent) out << " " << j.dump();
      out << " ], closed " << (code ? std::to_string(*code) : "no") << ", given [";
      for (const auto& c : commands) out << " " << c;
      out << " ]; expected [";
      for (const auto& j : e.sent) out << " " << j.dump();
      out << " ], closed " << (e.close ? std::to_string(*e.close) : "no") << ", given [";
      for (const auto& c : e.commands) out << " " << c;
      out << " ]. ";
    }
    return out.str();
  }

  // Waits for an answer the engine gives through a handler.
  template <class T>
  std::optional<T> await(const std::function<void(std::function<void(T)>)>& call) {
    std::optional<T> answer;
    call([&answer](T t) { answer = std::move(t); });
    rig_.settle([&] { return answer.has_value(); }, 5s);
    return answer;
  }

  // Waits until what `w`'s engine asked of Redis so far was answered: a
  // presenter's change must be in Redis before the phone's instance, on a
  // connection of its own, asks about the session.
  void sync(Who w) {
    await<std::expected<bool, Refusal>>(
        [&](auto done) { engineOf(w).sessionLive(token_, std::move(done)); });
  }

  std::string act(const Step& step) {
    SessionEngine& engine = engineOf(step.who);
    switch (step.kind) {
      case K::open: {
        auto token = await<SessionEngine::Opened>(
            [&](auto done) { rig_.phoneSide().openSession("192.0.2.1", std::move(done)); });
        if (!token || !*token) return "no session opened";
        token_ = **token;
        return {};
      }
      case K::presenter:
        if (std::string d = act(reserve()); !d.empty()) return d;
        act(joining());
        return act(joined());
      case K::reserve: {
        auto refusal = await<std::optional<Refusal>>(
            [&](auto done) { engine.reservePresenter(token_, std::move(done)); });
        if (!refusal) return "the presenter's place was not answered";
        if (*refusal) return "the presenter was refused: " + std::string(refusalName(**refusal));
        return {};
      }
      case K::joining:
        // A presenter's connection is new each time it joins, and so is
        // what it must be given.
        peers_[P] = std::make_shared<FakePeer>(rig_.post());
        left_[P] = false;
        expected_[P] = {};
        engine.presenterJoining(token_, peers_[P]);
        return {};
      case K::joined:
        engine.presenterJoined(token_, peers_[P].get());
        sync(P);
        return {};
      case K::presenterLeaves:
        left_[P] = true;
        peer(P).disconnect();
        engine.presenterLeft(token_, peers_[P].get());
        sync(P);
        return {};
      case K::answering:
        engine.presenterAnswering(token_, peers_[P].get(), step.flag);
        sync(P);
        return {};
      case K::say:
        if (peer(step.who).closed()) return "the table has a closed phone speak";
        engine.phoneMessage(step.token.empty() ? token_ : step.token, peers_[step.who],
                            withSecrets(step.text));
        return {};
      case K::leaves:
        left_[step.who] = true;
        peer(step.who).disconnect();
        engine.phoneLeft(token_, peers_[step.who].get());
        return {};
      case K::hold:
        peer(P).hold(true);
        return {};
      case K::tell:
        if (!peer(P).tell(step.outcome)) return "no command held to tell";
        return {};
      case K::advance:
        rig_.advance(step.by);
        return {};
      case K::shutdown:
        rig_.phoneSide().shutdown();
        if (&rig_.presenterSide() != &rig_.phoneSide()) rig_.presenterSide().shutdown();
        return {};
      default:
        return {};
    }
  }

  struct Expected {
    std::vector<json> sent;
    std::optional<std::uint16_t> close;
    std::vector<std::string> commands;
  };

  Rig& rig_;
  std::chrono::milliseconds patience_;
  std::shared_ptr<FakePeer> peers_[peerCount];
  bool left_[peerCount] = {};
  Expected expected_[peerCount];
  std::map<std::string, std::string> labels_;  // claim secret -> "$1", "$2"...
  std::string token_;
};

enum class Engine { memory, redis, redisTwoInstances };

std::string engineName(Engine e) {
  switch (e) {
    case Engine::memory: return "Memory";
    case Engine::redis: return "Redis";
    case Engine::redisTwoInstances: return "RedisTwoInstances";
  }
  return "?";
}

void PrintTo(Engine e, std::ostream* out) { *out << engineName(e); }

class PhoneProtocol : public ::testing::TestWithParam<std::tuple<Engine, std::size_t>> {};

TEST_P(PhoneProtocol, PlaysAsTheTableSays) {
  auto [engine, index] = GetParam();
  const Case& c = cases()[index];
  bool onRedis = engine != Engine::memory;
  if (onRedis && c.redisSkip) GTEST_SKIP() << c.redisSkip;
  // Why this run is expected to differ, if it is.
  std::string differs;
  if (onRedis && c.takeover && !redisSharesTakeover) {
    differs = "the Redis engine refuses a takeover \"claimed\" (redisSharesTakeover)";
  } else if (onRedis && c.redisDiffers) {
    differs = c.redisDiffers;
  }

  std::unique_ptr<Rig> rig;
  if (onRedis) {
    auto redis = std::make_unique<RedisRig>(engine == Engine::redisTwoInstances);
    ASSERT_TRUE(redis->ready()) << "redis-server did not come up, or the engine did not connect";
    rig = std::move(redis);
  } else {
    rig = std::make_unique<MemoryRig>();
  }
  // A run expected to differ need not wait long for what will not come.
  Play play(*rig, differs.empty() ? 5000ms : 1000ms);
  std::string difference = play.run(c.steps);
  if (differs.empty()) {
    EXPECT_EQ(difference, "");
  } else if (difference.empty()) {
    ADD_FAILURE() << "expected to differ (" << differs
                  << ") but plays as the table says: clear its flag";
  } else {
    GTEST_SKIP() << "differs as known: " << differs << "; " << difference;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhoneProtocol,
    ::testing::Combine(::testing::Values(Engine::memory, Engine::redis, Engine::redisTwoInstances),
                       ::testing::Range<std::size_t>(0, cases().size())),
    [](const auto& info) {
      return engineName(std::get<0>(info.param)) + "_" + cases()[std::get<1>(info.param)].name;
    });

// The fake itself: the outcomes it gives keep to Peer's contract.
TEST(FakePeer, OutcomesNeverComeBeforeDeliverReturns) {
  FakePeer peer;
  std::vector<Delivery> told;
  bool inside = false;
  auto record = [&](Delivery d) {
    EXPECT_FALSE(inside);
    told.push_back(d);
  };
  inside = true;
  peer.deliver("SlideNext", record);
  inside = false;
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(peer.runDue(), 1u);
  peer.hold(true);
  peer.deliver("Exit", record);
  EXPECT_EQ(peer.runDue(), 0u);
  EXPECT_TRUE(peer.tell(Delivery::unconfirmed));
  EXPECT_EQ(peer.held(), 1u);  // a proof may still come
  EXPECT_TRUE(peer.tell(Delivery::taken));
  EXPECT_FALSE(peer.tell(Delivery::taken));
  peer.disconnect();
  peer.deliver("SlideNext", record);
  peer.runDue();
  EXPECT_EQ(told, (std::vector{Delivery::taken, Delivery::unconfirmed, Delivery::taken,
                               Delivery::undelivered}));
  EXPECT_EQ(peer.commands(), (std::vector<std::string>{"SlideNext", "Exit", "SlideNext"}));
}

}  // namespace
