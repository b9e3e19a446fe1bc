// The phone protocol, written once for both engines: sessions kept in a
// store (session_store.h) that any number of instances share, meeting
// through a broker (broker.h), so that the token request, the presenter and
// the phone may each reach a different instance. In memory
// (memory_engine.h) the instances are the I/O threads of one process; over
// Redis (redis/redis_hub.h) they are processes on several machines. It
// knows nothing of sockets: each WebSocket peer appears as a Peer. The
// answers that need the store come back through a handler. It is called on
// its io_context's thread only.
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
//
// The state lives in the store. This instance keeps only its own WebSocket
// peers. A phone's commands go through the broker to the instance holding
// the presenter, which gives them to it
// (Peer::deliver) and publishes each outcome back (delivery_report.h). A
// command carries when it was sent: one that reaches the presenter's
// instance more than relayDeadline later than the quickest from its
// instance (lateness.h) is not written but answered "undelivered", and so
// is one that nothing answered within ackTimeout, which is longer than the
// deadline and the presenter's answer timeout together: a phone told
// "undelivered" is never pressed afterwards.
//
// The instance that holds a presenter's socket owns its session. Liveness
// is one heartbeat per instance every checkInterval, not a lease per
// session (session_store.h): the beats of the others end the sessions of an
// instance that died, and their phones are told, within the instance
// timeout; one cut off from the store (or hung) keeps its sessions up to the
// partition limit. So the store's traffic while idle grows with the instances,
// not with the sessions.
//
// Every message of a phone counts against its rate on this instance
// (pings answered, a flood closed: phone_traffic.h); commands count in the store as
// well, so that the rate holds for a phone that moves to another instance.
// A takeover crosses instances as the rest does: the request is recorded in
// the store and told to the claiming phone's instance, which asks its phone and
// reports how long it has been away; the grace is timed by the store's clock,
// and the grant moves the claim in one step, the phones' instances told
// (session_store.h). The cap on sessions counts the presenters of each
// instance (maxSessions).
//
// The store unreachable: /token and the upgrades are refused (storeUnavailable,
// 503) while the connection reconnects by itself. A command whose presenter
// is on this very instance goes to it directly, the store only counting it
// against the shared rate (and the local rate alone counting it while the store
// cannot be reached); other commands are answered "undelivered". No session
// is ended for want of the store. When the store is back, this instance
// beats first, then writes back what it holds (its presenters' places, its
// phones' claims and connections), which the store may have forgotten; when the
// bus is back, each phone's session is checked once, for the events missed.
//
// An answer lost on the way back (a reply timeout, the store restarted) leaves
// unknown whether the store did the change. Each such change is made again at
// the next check until the store answers: a presenter's place taken by a join
// that failed, or left behind by a presenter that is gone, is given back;
// a presenter's handshake is told again; a phone's hello is sent again with
// the same claim secret (for helloRetryFor; then the phone is closed, 1013,
// and a claim made with that secret is undone). A relayed command whose
// answer was lost waits for its acknowledgement like any other.
//
// Once shutdown was called, new presenters and phones are refused
// (serviceStopping), and a join answered meanwhile gives its place back.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "peer.h"
#include "phone_wire.h"
#include "session_engine.h"
#include "clock.h"
#include "lateness.h"
#include "event_log.h"
#include "metrics.h"
#include "phone_traffic.h"
#include "refusal_log.h"
#include "broker.h"
#include "session_store.h"

struct SessionHubConfig {
  StoreLimits limits;
  std::chrono::milliseconds checkInterval{1000};  // the instance's heartbeat
  // How long a hello whose answer was lost is sent again.
  std::chrono::milliseconds helloRetryFor{15'000};
  std::chrono::milliseconds ackTimeout{5000};     // a relayed command's first answer
  std::chrono::milliseconds relayDeadline{1000};  // a relayed command's time on the way
  // After "unconfirmed", how long a late proof is still passed on.
  std::chrono::milliseconds lateProofKept{60'000};
  // A tap that reaches the service this much late is refused (lateness.h).
  std::chrono::milliseconds lateCommandLimit{3000};
  std::size_t phoneFloodLimit = 100;  // messages over the rate in a row that close the phone
  // Told to a phone refused for want of the claim.
  std::chrono::milliseconds takeoverGrace = std::chrono::minutes(1);
  // Presenters this instance holds at once (their sessions' other state is
  // in the store): the cap protects the instance, as --max-sessions does one
  // that keeps its sessions itself. Beyond it a presenter is refused (503).
  std::size_t maxSessions = 100'000;
  // For the instance's own rate limits and waits; the steady clock if null.
  // (What the store keeps, it times by its own clock.)
  const Clock* clock = nullptr;
  // The sessions live in this process alone (memory): a phone that comes
  // once the stop has begun is told its session ended ("service-stopped"),
  // where over Redis it is closed (1001) to connect again elsewhere.
  bool sessionsEndWithProcess = false;
};

class SessionHub : public SessionEngine {
 public:
  // `store` and `bus` are this instance's, on `ioc`; the bus hands the
  // messages for this instance to onBusMessage.
  SessionHub(boost::asio::io_context& ioc, SessionHubConfig config, SessionStore& store,
             Broker& bus, RefusalLog& refusals);
  ~SessionHub();
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  // Starts the periodic checks, and follows the store and the bus as they
  // come and go.
  virtual void start();
  // A message for this instance from the bus.
  void onBusMessage(std::string_view text);

  // The calls of session_engine.h. /token refuses no session for the cap
  // on sessions in all (see above); the presenter's place is taken in
  // the store. Once shutdown was called, new presenters and phones are refused,
  // and the sessions of this instance's presenters end in the store
  // ("presenter-gone" to the phones of other instances).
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
  // One I/O thread serves every session of this instance.
  std::size_t shardOf(std::string_view) const override { return 0; }
  // The engine checks its sessions on a timer of its own (checkInterval).
  // The engine checks its sessions on a timer of its own (checkInterval);
  // a sweep looks at the takeovers that wait as well.
  void sweep() override;
  void shutdown() override;
  bool stopping() const override { return stopping_; }

  // This instance's presenters and phones.
  Metrics::Gauges gauges() override;
  // The engine's lines for /metrics: its error counters.
  std::string renderMetrics() const override;

 private:
  struct Presenter {
    std::string token;
    std::shared_ptr<Peer> peer;
    bool open = false;
    bool announced = false;  // the store answered that its handshake is done
    bool answering = true;   // its PC answers pings
  };
  struct Phone {
    std::string token;
    std::string sid;
    std::shared_ptr<Peer> peer;
    long long epoch = 0;  // 0 until the hello was answered
    bool helloSent = false;
    // The presenter came while the hello was in the store: its event can reach
    // the bus before the hello's answer reaches the command connection.
    bool presenterHeard = false;
    bool presenterTold = false;  // the phone knows its presenter is there
    // The hello: the claim it presented and the secret made for it, kept
    // to send it again when its answer is lost (until helloUntil).
    std::string claim{}, fresh{};
    std::string secret{};  // the claim secret the phone holds, once welcomed
    bool helloInFlight = false;
    std::optional<std::chrono::steady_clock::time_point> helloUntil{};
    std::deque<std::string> waiting{};  // messages that came before the hello's answer
    PhoneTraffic traffic;  // the rate of all its messages on this instance, its taps
    bool takeover = false;        // its hello asks to take over
    long long request = 0;        // not 0 while it waits to take over: its request's number
    bool candidateWaits = false;  // (the claiming phone) another phone asks to take over
    Clock::time_point seen{};     // (the claiming phone) last heard from
  };
  using Phones = std::unordered_map<const Peer*, Phone>;
  struct PendingAck {
    std::weak_ptr<Peer> phone;
    std::uint64_t id;
    std::string sid;
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::function<void(Delivery)> report;  // tells the phone (delivery_report.h)
    bool unconfirmed = false;  // told so: only a late proof may follow
  };

  void hello(Phone& p, std::string_view text);
  void sendHello(Phone& p);
  void afterHello(Phone& p, std::string_view text);
  void closeFlooding(Phone& p);  // ends `p`
  // Takeover across instances (session_store.h): the asking phone's
  // messages, its request's answers, and the claiming phone's side.
  void candidateMessage(Phone& p, std::string_view text);
  void takeoverAnswered(const std::weak_ptr<Peer>& phone, long long request,
                        const Result<SessionStore::Takeover>& r, bool tell);
  void grantHere(Phone& p, long long epoch, bool presenter);
  void askController(Phone& p);
  void checkTakeovers();
  void command(Phone& p, std::uint64_t id, const std::string& name);
  void relayLocally(Phone& p, std::uint64_t id, const std::string& name);
  void countThenRelayLocally(Phone& p, std::uint64_t id, const std::string& name);
  void relayRefused(Phones::iterator it, std::uint64_t id, SessionStore::Relay why);
  // The presenter's place: its handshake told to the store, lost (closed as
  // when its lease is lost), given back by a presenter that is not here.
  void announce(const std::string& sid);
  void losePlace(const std::string& sid);
  void giveBack(const std::string& sid, const std::string& token);
  void sendGiveBack(const std::string& sid);
  void forgetClaim(const std::string& token, const std::string& fresh);
  void sendForgetClaim(std::uint64_t serial);
  void forgetLostHello(const Phone& p);
  void reject(Phone& p, std::uint64_t id, Refusal why);
  // `sentMs`: when the phone's instance relayed it, on its clock.
  void deliver(const std::string& sid, const std::string& name, const std::string& replyTo,
               std::uint64_t key, std::optional<std::int64_t> sentMs);
  void acknowledge(std::uint64_t key, Delivery outcome);
  void ackTimedOut(std::uint64_t key);
  void endPhone(Phone& p, const std::string& reason);
  void checkLater();
  void beat();
  void commandsBack();
  void checkPhones();
  void checked(const std::weak_ptr<Peer>& phone, long long epoch,
               const Result<SessionStore::Check>& r);
  void retryLostChanges();
  Phone* phoneBySid(const std::string& sid, std::optional<long long> epoch);
  Phone* candidateBySid(const std::string& sid, std::optional<long long> request);
  // Counts and logs a refusal for want of the store; `field` names the peer or session.
  Refusal unavailable(const char* event, const Error& e, LogField field);

  std::int64_t millisecondsNow() const;

  boost::asio::io_context& ioc_;
  SessionHubConfig config_;
  SessionStore& store_;
  Broker& bus_;
  RefusalLog& refusals_;
  Metrics& metrics_;
  PhoneLimits phoneLimits_;
  SteadyClock steadyClock_;
  const Clock& clock_;
  boost::asio::steady_timer checkTimer_;
  std::unordered_map<std::string, Presenter> presenters_;  // by session id
  Phones phones_;
  Phones::iterator findPhone(const std::weak_ptr<Peer>& weak);
  // Places to give back (by session id) and claims to undo (by serial),
  // until the store answers.
  struct GiveBack {
    std::string token;
    std::uint64_t serial;
  };
  std::map<std::string, GiveBack> giveBacks_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> claimsToForget_;  // token, secret
  bool stopping_ = false;
  std::map<std::uint64_t, PendingAck> pendingAcks_;  // by relay key
  std::uint64_t nextKey_ = 1;
  // The lateness of the commands relayed by each instance, by its id.
  std::unordered_map<std::string, Lateness> relayClocks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Counters for /metrics.
  std::uint64_t storeErrors_ = 0;    // operations that failed for want of the store
  std::uint64_t ackTimeouts_ = 0;    // commands answered "undelivered" after ackTimeout
  std::uint64_t placesLost_ = 0;     // presenters closed: the store no longer had their place
  std::uint64_t sessionsReaped_ = 0; // phones told of an end found by a check
};
