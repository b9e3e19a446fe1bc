// The pairing sessions, and the relaying of commands from a phone to its
// presenter. It knows nothing of sockets: each WebSocket peer appears as a
// Peer. Thread-safe: the server calls it from any of its I/O threads, and it
// guards itself by session (see Hub's constructor).
//
// A session begins with a token (/token) and waits at most `pairingWait` for
// its presenter (/ws). The first phone that says hello claims the session
// and gets a claim secret; only a phone that presents that secret is let in
// afterwards. The session ends when its presenter goes away, or when the
// wait runs out: its phone is told and closed and the token is dead for good.
//
// Takeover: a phone without the secret may ask to take over (the presenter
// switched browser or phone). The controlling phone is asked while it is
// connected; the takeover is granted when it allows it, or once it has been
// away (not connected, or silent: its page pings only while visible) for
// `takeoverGrace`. The old secret is then dead and the old phone is told.
//
// Phone protocol (text messages holding JSON, at most 256 bytes from the
// phone):
//   phone:   {"type":"hello","claim":"SECRET"}      claim left out the first time
//            {"type":"hello","takeover":true}        asks to take over
//            {"type":"command","id":7,"name":"SlideNext"}
//            {"type":"ping"}                         answered by a pong
//            {"type":"takeover-answer","allow":true} from the controlling phone
//   service: {"type":"welcome","claim":"SECRET","presenter":true}
//            {"type":"presenter","connected":true}
//            {"type":"ack","id":7}                   the PC proved it pressed it (peer.h)
//            {"type":"ack","id":7,"late":true}       ... after it was unconfirmed
//            {"type":"unconfirmed","id":7}           no proof in time: it may still be pressed
//            {"type":"presenter","connected":true,"answering":false}  the PC stopped
//                                                    answering pings (true: it answers again)
//            {"type":"rejected","id":7,"reason":"rate-limited"}
//            {"type":"pong"}
//            {"type":"refused","reason":"claimed","grace":60000}  then close 4001
//            {"type":"refused","reason":"denied"}    then close 4001
//            {"type":"takeover-waiting","wait":41000,"asked":true}  to the asking phone,
//                                                    at its hello and each ping
//            {"type":"takeover-request"}, {"type":"takeover-withdrawn"}  to the controller
//            {"type":"taken-over"}                   then close 4002
//            {"type":"ended","reason":"presenter-gone"}  then close 4000
// Rejection reasons: "unknown-command", "rate-limited", "no-presenter",
// "undelivered", "busy" (the command before is still on its way to the PC:
// at most one ever is), "presenter-stalled" (its PC does not answer, so it
// is not written at all), "late" (it reached the service too long after its
// tap). Each message may carry "at", when the page sent it in milliseconds
// on a clock of its own, by which a late command is known (lateness.h).
// Session end reasons: "presenter-gone", "expired", "service-stopped".
// Times are in milliseconds. Every message after the hello counts against
// the phone's rate; a phone that goes on sending over it is closed with 1008.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "admission.h"
#include "clock.h"
#include "metrics.h"
#include "peer.h"
#include "phone_wire.h"
#include "phone_traffic.h"
#include "refusal_log.h"
#include "session_engine.h"

struct HubLimits {
  Clock::duration pairingWait = std::chrono::minutes(10);
  std::size_t maxSessions = 100'000;  // waiting or paired
  std::size_t tokensPerMinute = 60;    // per client address
  // Sessions waiting for their presenter per client address (per /64 for
  // IPv6): well below maxSessions, so that no one source can fill the service.
  std::size_t waitingPerAddress = 16;
  std::size_t commandsPerSecond = 20;  // messages per session's phone, known commands or not
  std::size_t phoneFloodLimit = 100;   // messages over the rate in a row that close the phone
  // How long the controlling phone must have been away before another one
  // that asks takes over without its consent.
  Clock::duration takeoverGrace = std::chrono::minutes(1);
  // A command that reaches the service this much later than the phone's
  // quickest message is refused "late" rather than pressed long after its
  // tap (lateness.h).
  Clock::duration lateCommandLimit = std::chrono::seconds(3);
};

class Hub final : public SessionEngine {
 public:
  // The sessions are split by token into `shards` parts (at least 1), each
  // under a lock of its own: the server has one per I/O thread, so that the
  // threads relaying commands for different sessions do not wait for each
  // other. A call about one session takes its shard's lock alone; sweep,
  // shutdown and gauges take each shard's in turn; the limits on opening
  // sessions count across all of them (admission.h).
  Hub(const Clock& clock, HubLimits limits, RefusalLog& refusals, std::size_t shards = 1);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The shard of `token`'s session, from 0 to the number of shards - 1; the
  // server serves the session's WebSockets on the I/O thread of that number.
  std::size_t shardOf(std::string_view token) const override;

  // /token from `address`: a new session's token, or why not
  // (tokenRateLimited, waitingCap, sessionCap, internalError).
  std::expected<std::string, Refusal> openSession(const std::string& address);

  // /ws: whether `token` may have a presenter now (nothing, badToken or
  // presenterTaken). When it may, the place is held for it: the caller
  // accepts the WebSocket and calls presenterJoining at once, which gives
  // the place to the connection; presenterJoined follows when the handshake
  // is done, presenterLeft when the connection ends (before the handshake
  // was done, the session goes back to waiting). A presenter whose session
  // ended in the meantime is closed: with 1001 when the service is stopping,
  // as shutdown closes the others.
  std::optional<Refusal> reservePresenter(std::string_view token);
  void presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) override;
  void presenterJoined(std::string_view token, const Peer* presenter) override;
  void presenterLeft(std::string_view token, const Peer* presenter) override;
  void presenterAnswering(std::string_view token, const Peer* presenter, bool answering) override;

  // Whether `token` names a session that has not ended or expired.
  bool sessionLive(std::string_view token);

  // A message from a phone's WebSocket on `token` (the first one must be
  // its hello), and the end of that connection.
  void phoneMessage(std::string_view token, const std::shared_ptr<Peer>& phone,
                    std::string_view text) override;
  void phoneLeft(std::string_view token, const Peer* phone) override;

  // Ends the sessions whose wait has run out, grants takeovers whose grace
  // has run out, and forgets idle rate limits.
  void sweep() override;

  // The service is stopping: every phone is told ("service-stopped") and
  // closed, every presenter closed with 1001, and every session forgotten.
  void shutdown() override;
  bool stopping() const override { return stopping_; }

  Metrics::Gauges gauges() override;

  // The engine's calls, answered before they return.
  void openSession(const std::string& address, std::function<void(Opened)> done) override {
    done(openSession(address));
  }
  void reservePresenter(std::string_view token,
                        std::function<void(std::optional<Refusal>)> done) override {
    done(reservePresenter(token));
  }
  void sessionLive(std::string_view token,
                   std::function<void(std::expected<bool, Refusal>)> done) override {
    done(sessionLive(token));
  }

 private:
  struct Session {
    Session(std::string h, std::string src, Clock::time_point t, const PhoneLimits& limits)
        : hash(std::move(h)), source(std::move(src)), opened(t), traffic(limits) {}

    std::string hash;    // names the session in log lines
    std::string source;  // addressGroup of who asked for the token
    Clock::time_point opened;
    std::shared_ptr<Peer> presenter;
    bool presenterHeld = false;  // a presenter's upgrade passed its checks, not yet joining
    bool presenterOpen = false;
    bool presenterAnswering = true;  // its PC answers pings
    std::string claim;            // empty until a phone claims the session
    std::shared_ptr<Peer> phone;  // the claiming phone while it is connected
    Clock::time_point phoneSeen;  // last heard from the claiming phone, or when it left
    std::shared_ptr<Peer> candidate;  // a phone asking to take over
    bool asked = false;               // the claiming phone was told of the candidate
    PhoneTraffic traffic;  // the claiming phone's rate and taps
  };
  // Looked up by a token's view, without a copy of it.
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view token) const {
      return std::hash<std::string_view>{}(token);
    }
  };
  using Sessions = std::unordered_map<std::string, Session, TokenHash, std::equal_to<>>;
  struct Shard {
    std::mutex mutex;  // guards sessions, and the Peer pointers they hold
    Sessions sessions;
  };

  Shard& shard(std::string_view token) { return *shards_[shardOf(token)]; }
  Session* find(Shard& shard, std::string_view token);  // ends an expired session first
  bool expired(const Session& s) const;
  void end(Shard& shard, Sessions::iterator it, std::string_view reason);
  void sweep(Shard& shard);
  void hello(Session& s, const std::shared_ptr<Peer>& phone, std::string_view text);
  void controllerMessage(Session& s, const std::shared_ptr<Peer>& phone, std::string_view text);
  void candidateMessage(Session& s, std::string_view text);
  void askToTakeOver(Session& s, const std::shared_ptr<Peer>& phone);
  // Grants the takeover once the claiming phone has been away long enough;
  // otherwise tells the candidate how long is left, if `tell`.
  void checkTakeover(Session& s, bool tell);
  void grantTakeover(Session& s, std::string_view why);
  void command(Session& s, const std::shared_ptr<Peer>& phone, std::uint64_t id,
               const std::string& name);

  const Clock& clock_;
  HubLimits limits_;
  RefusalLog& refusals_;
  Metrics& metrics_;
  PhoneLimits phoneLimits_;
  Admission admission_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<bool> stopping_{false};  // shutdown has begun
};
