// The session engine in memory, on three threads' io_contexts that the
// script runs, driven by a script read from the input: sessions opened, presenters
// joining and leaving, phones sending messages (the phone protocol) and
// leaving, writes completing or failing, time passing, and at the end the
// service stopping. Each step is one
// byte, some followed by arguments; a phone message runs to the next "\n".
// "@C" in a message stands for the claim secret the engine gave last,
// which the input cannot know.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "fake_peer.h"
#include "fuzz_support.h"
#include "memory_engine.h"

namespace {

using json = nlohmann::json;

// The claim secret the hub gave last, as the phones saw it.
std::string lastClaim;

// A WebSocket as the hub sees it (fake_peer.h), with the checks of what may
// reach each kind. Writes and commands complete only when the script says
// so; a connection that ended fails them.
std::shared_ptr<FakePeer> phonePeer() {
  FakePeer::Watch watch;
  watch.sent = [](const std::string& text) {
    json j = json::parse(text, nullptr, false);
    expect(j.is_object() && j.contains("type") && j["type"].is_string(),
           "a phone gets JSON objects with a type");
    if (j["type"] == "welcome") lastClaim = j.value("claim", "");
  };
  watch.closed = [](std::uint16_t code) {
    expect(code == phone_close::sessionEnded || code == phone_close::claimed ||
               code == phone_close::replaced || code == phone_close::policy || code == 1011,
           "a phone is closed with a known code");
  };
  watch.delivered = [](const std::string&) { expect(false, "only a presenter is given commands"); };
  return std::make_shared<FakePeer>(FakePeer::Post{}, std::move(watch));
}

std::shared_ptr<FakePeer> presenterPeer() {
  FakePeer::Watch watch;
  auto command = [](const std::string& text) {
    expect(isRelayedCommand(text), "only the five commands reach the presenter");
  };
  watch.sent = command;
  watch.delivered = command;
  auto peer = std::make_shared<FakePeer>(FakePeer::Post{}, std::move(watch));
  peer->hold(true);
  return peer;
}

// Completes what is under way on `peer`, each as told by the next bit of
// `bits`: a write written whole or failed, then a command taken or
// undelivered (as a write's would be).
void complete(FakePeer& peer, std::uint8_t bits) {
  peer.completeWrites(bits);
  for (std::size_t i = 0, n = peer.held(); i < n; ++i) {
    peer.tell((bits >> (i % 8)) & 1 ? Delivery::taken : Delivery::undelivered);
  }
  peer.runDue();
}

struct Connection {
  std::string token;
  std::shared_ptr<FakePeer> peer;
  bool left = false;  // its connection ended
  bool closing() const { return left || peer->closed(); }
};

class Script {
 public:
  explicit Script(std::string_view input) : in_(input) {}
  bool done() const { return in_.empty(); }
  std::uint8_t byte() {
    if (in_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return b;
  }
  std::string line() {
    std::size_t end = in_.find('\n');
    std::string text(in_.substr(0, end));
    in_.remove_prefix(end == std::string_view::npos ? in_.size() : end + 1);
    return text;
  }

 private:
  std::string_view in_;
};

std::string withClaim(std::string text) {
  for (std::size_t at; (at = text.find("@C")) != std::string::npos;) {
    text.replace(at, 2, lastClaim);
  }
  return text;
}

}  // namespace

// Three I/O threads' io_contexts, run by the script itself.
struct Threads {
  Threads() {
    for (auto& ioc : iocs) all.push_back(&ioc);
  }
  // Runs them until nothing is left to do now.
  void settle() {
    for (bool ran = true; ran;) {
      ran = false;
      for (auto& ioc : iocs) {
        ioc.restart();
        ran = ioc.poll() > 0 || ran;
      }
    }
  }
  boost::asio::io_context iocs[3];
  std::vector<boost::asio::io_context*> all;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  Metrics metrics;
  RefusalLog refusals(clock, metrics, std::chrono::seconds(10));
  HubLimits limits;
  limits.maxSessions = 4;
  limits.waitingPerAddress = 2;
  limits.tokensPerMinute = 6;
  limits.commandsPerSecond = 3;
  limits.phoneFloodLimit = 5;
  lastClaim.clear();

  // Every peer stays alive until the engine is gone, as connections
  // outlive their place in it.
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::vector<std::string> tokens;
  std::vector<Connection> presenters;
  Connection phones[4];
  Threads threads;
  {
    MemoryEngine engine(threads.all, clock, limits, refusals);
    auto pickToken = [&](std::uint8_t b) -> std::string {
      return tokens.empty() ? std::string("no-such-token") : tokens[b % tokens.size()];
    };
    // A presenter's place held, as the router asks for it.
    auto reserve = [&](const std::string& token) {
      std::optional<std::optional<Refusal>> refused;
      engine.reservePresenter(token, [&](std::optional<Refusal> r) { refused = r; });
      threads.settle();
      expect(refused.has_value(), "a reservation is answered");
      return refused && !*refused;
    };
    auto gauges = [&] {
      std::optional<Metrics::Gauges> g;
      engine.readMetrics([&](Metrics::Gauges read, std::string) { g = read; });
      threads.settle();
      expect(g.has_value(), "the gauges are read");
      return g.value_or(Metrics::Gauges{});
    };
    Script script(asText(data, size));
    while (!script.done()) {
      switch (script.byte() % 10) {
        case 0: {
          std::optional<SessionEngine::Opened> token;
          engine.openSession("192.0.2." + std::to_string(script.byte() % 4),
                             [&](SessionEngine::Opened t) { token = std::move(t); });
          threads.settle();
          expect(token.has_value(), "a token request is answered");
          if (token && *token) tokens.push_back(**token);
          break;
        }
        case 1: {
          std::string token = pickToken(script.byte());
          if (!reserve(token)) break;
          auto peer = peers.emplace_back(presenterPeer());
          engine.presenterJoining(token, peer);
          presenters.push_back({token, peer});
          break;
        }
        case 2: {
          if (presenters.empty()) break;
          Connection& c = presenters[script.byte() % presenters.size()];
          engine.presenterJoined(c.token, c.peer.get());
          break;
        }
        case 3: {
          if (presenters.empty()) break;
          Connection& c = presenters[script.byte() % presenters.size()];
          c.left = true;
          c.peer->disconnect();
          engine.presenterLeft(c.token, c.peer.get());
          break;
        }
        case 4: {
          Connection& c = phones[script.byte() % 4];
          if (!c.peer) {
            c.token = pickToken(script.byte());
            c.peer = peers.emplace_back(phonePeer());
          }
          std::string text = withClaim(script.line());
          if (!c.closing()) engine.phoneMessage(c.token, c.peer, text);
          break;
        }
        case 5: {
          Connection& c = phones[script.byte() % 4];
          if (!c.peer) break;
          c.peer->disconnect();
          engine.phoneLeft(c.token, c.peer.get());
          c = {};
          break;
        }
        case 6: clock.advance(std::chrono::seconds(script.byte())); break;
        case 7:
          engine.sweep();
          refusals.flush();
          break;
        case 8: {
          std::uint8_t bits = script.byte();
          threads.settle();
          for (auto& peer : peers) complete(*peer, bits);
          break;
        }
        case 9: {  // a token made up by the input
          std::string token = script.line();
          std::optional<std::expected<bool, Refusal>> live;
          engine.sessionLive(token, [&](std::expected<bool, Refusal> l) { live = l; });
          threads.settle();
          if (!reserve(token)) break;
          expect(live && *live && **live, "a presenter is let in only to a live session");
          // The place held is taken, and given back as by a failed handshake.
          auto peer = peers.emplace_back(presenterPeer());
          engine.presenterJoining(token, peer);
          peer->disconnect();
          engine.presenterLeft(token, peer.get());
          break;
        }
      }
      threads.settle();
      Metrics::Gauges g = gauges();
      expect(g.sessionsWaiting + g.sessionsPaired <= limits.maxSessions, "the session cap holds");
      expect(g.phones <= g.sessionsWaiting + g.sessionsPaired, "a phone belongs to a session");
    }
    engine.shutdown();
    threads.settle();
    Metrics::Gauges g = gauges();
    expect(g.sessionsPaired + g.phones == 0, "a stopped engine holds no peer");
    for (const auto& peer : peers) complete(*peer, 0xff);
    threads.settle();
  }
  return 0;
}
