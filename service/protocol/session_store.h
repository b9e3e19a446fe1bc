// Where the sessions of the shared engine (session_hub.h) are kept, behind
// one interface: in this process's memory, or in Redis shared by several
// instances (redis/redis_session_store.h). Each operation is atomic: what it
// reads and what it writes cannot interleave with another instance's. Its
// answer comes through `done`, never before the call returns.
//
// The store tells an instance what it must know through the bus (broker.h),
// as JSON on that instance's address:
//   {"t":"presenter","s":SID,"e":EPOCH}        the presenter is connected
//   {"t":"ended","s":SID,"e":EPOCH,"reason":R} the session ended
//   {"t":"replaced","s":SID,"e":EPOCH}          the phone connected elsewhere
//   {"t":"answering","s":SID,"e":EPOCH,"a":B}   the presenter's PC answers or not
//   {"t":"takeover-request","s":SID,"e":EPOCH}  a phone asks to take over
//   {"t":"takeover-withdrawn","s":SID,"e":EPOCH} ... and went
//   {"t":"taken-over","s":SID,"e":EPOCH}        the phone was taken over
// and to the instance of the phone asking to take over (C its request's number):
//   {"t":"granted","s":SID,"c":C,"e":EPOCH,"p":P} it claims the session now
//   {"t":"denied","s":SID,"c":C}, {"t":"outbid","s":SID,"c":C}  refused
// and the commands that relay sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "token.h"

struct StoreLimits {
  std::chrono::milliseconds pairingWait = std::chrono::minutes(10);
  // An instance that has not beaten for `instanceStale` is dead if the
  // store no longer hears it on the bus (Redis: holds no subscription of
  // its), or once it has not beaten for `instanceDead` (it is cut off from
  // the store, or hangs): its sessions end.
  std::chrono::milliseconds instanceStale{3'000};
  std::chrono::milliseconds instanceDead{90'000};
  std::chrono::milliseconds endedKept{60'000};  // how long an ended session is remembered
  std::size_t tokensPerMinute = 60;             // per client address
  std::size_t commandsPerSecond = 20;           // per session's phone
  std::size_t waitingPerAddress = 16;           // sessions waiting for their presenter, per group
  // How long the claiming phone must have been away before another one
  // that asks takes over without its consent.
  std::chrono::milliseconds takeoverGrace = std::chrono::minutes(1);
};

class SessionStore {
 public:
  template <class T>
  using Done = std::function<void(Result<T>)>;

  virtual ~SessionStore() = default;

  // This instance's id, as the store names it in places and phone fields
  // and as the bus addresses it.
  virtual const std::string& instance() const = 0;
  virtual const StoreLimits& limits() const = 0;

  // Whether the store can be reached now (while not, every call fails at
  // once), and a handler called with true each time it can again (what it
  // holds may then have been lost: see restorePresenter and restorePhone).
  virtual bool ready() const = 0;
  virtual void onReadyChange(std::function<void(bool)> handler) = 0;

  enum class Open { opened, rateLimited, waitingCap, sessionCap };
  // /token: records `token` as a new waiting session unless `address` is
  // over its token rate, or its address group (addressGroup in peer.h) has
  // too many sessions waiting for their presenter, or (a store with a cap
  // on the sessions it holds: memory_sessions.h) that cap is reached.
  virtual void open(const std::string& address, const std::string& group, const std::string& token,
            Done<Open> done) = 0;

  // Whether the session exists and has not ended.
  virtual void live(const std::string& token, Done<bool> done) = 0;

  enum class Join { joined, badToken, taken };
  // Takes the presenter's place for this instance. A place held by an
  // instance that is dead ends the session. A place
  // this instance took but never opened is taken again (a join whose
  // answer was lost can be made again).
  virtual void joinPresenter(const std::string& token, Done<Join> done) = 0;
  // The presenter's handshake is done: tells the phone's instance. False
  // when this instance no longer holds the place. Can be made again.
  virtual void presenterOpened(const std::string& token, Done<bool> done) = 0;
  // The presenter's PC stopped answering, or answers again: tells the
  // phone's instance. False when this instance no longer holds the place.
  virtual void presenterAnswering(const std::string& token, bool answering, Done<bool> done) = 0;
  // The presenter's connection ended. Before its handshake was done the
  // session goes back to waiting; after it, the session ends
  // ("presenter-gone") and the phone's instance is told.
  virtual void presenterLeft(const std::string& token, Done<bool> done) = 0;
  // This instance's heartbeat, due every second or so; it also ends the
  // sessions of the instances found dead (their phones' instances are
  // told). The count of those sessions.
  virtual void beat(Done<long long> done) = 0;
  // After the store came back: the place of this instance's presenter on
  // `token` (`open`: its handshake is done) written back, the session made
  // again if the store forgot it. False when the session ended or another
  // instance holds the place: the presenter should go.
  virtual void restorePresenter(const std::string& token, bool open, Done<bool> done) = 0;

  // Where a phone's request to take over stands.
  struct Takeover {
    enum class State { granted, waiting, ended, gone } state = State::gone;
    long long number = 0;  // granted: the phone's connection number; waiting: the request's
    bool presenter = false;  // granted: the presenter's handshake is done
    std::chrono::milliseconds wait{0};  // waiting: until it is granted without consent
    bool asked = false;                 // waiting: the claiming phone is connected, and asked
    std::string reason;                 // ended: why
  };

  struct Hello {
    enum class Outcome { claimed, returned, refused, ended, takeover } outcome;
    std::string reason;       // why it ended
    long long epoch = 0;      // this phone connection's number
    bool presenter = false;   // the presenter's handshake is done
    bool candidate = false;   // claimed or returned: another phone asks to take over
    bool answering = true;    // claimed or returned: false while the presenter's PC does not answer
    Takeover takeover{};      // takeover: the request's answer
  };
  // A phone's hello on this instance, with the claim secret it presented
  // (empty for none). `fresh` becomes the claim secret when the session has
  // none yet; a claim already made with `fresh` (the same hello, made again
  // after its answer was lost) is claimed again. A returning phone's
  // previous instance is told "replaced".
  void hello(const std::string& token, const std::string& claim, const std::string& fresh,
             Done<Hello> done) {
    hello(token, claim, fresh, false, std::move(done));
  }
  // ... asking to take over (`takeover`) when the claim is not the
  // session's: the request is recorded (a newer one replaces it: "outbid"),
  // the claiming phone's instance is told, and the answer says where it
  // stands (takeover: granted at once when the claiming phone has been away
  // for the grace). The same request made again stands as it was.
  virtual void hello(const std::string& token, const std::string& claim,
                     const std::string& fresh, bool takeover, Done<Hello> done) = 0;
  // For the instance of the claiming phone `epoch` while another asks:
  // the phone has been away for `away`; the takeover is granted (2) once
  // that reaches the grace, else 1 (0 when that phone or the request is
  // gone). The asking phone learns how long is left at its next ping.
  virtual void takeoverSeen(const std::string& token, long long epoch, std::chrono::milliseconds away,
                    Done<long long> done) = 0;
  // For the instance of the phone that asked (request `number`): where it
  // stands, granted once the claiming phone has been away for the grace.
  virtual void takeoverCheck(const std::string& token, long long number, Done<Takeover> done) = 0;
  // The claiming phone `epoch` allows (granted, 2) or denies (1) the takeover.
  virtual void answerTakeover(const std::string& token, long long epoch, bool allow, Done<long long> done) = 0;
  // The phone that asked (request `number`) went.
  virtual void withdrawTakeover(const std::string& token, long long number, Done<bool> done) = 0;
  // Undoes a claim made with `fresh` by a hello whose answer never reached
  // its phone, so that the phone's next hello can claim the session. False
  // when the claim is another one.
  virtual void forgetClaim(const std::string& token, const std::string& fresh, Done<bool> done) = 0;
  // The phone connection `epoch` ended.
  virtual void phoneLeft(const std::string& token, long long epoch, Done<bool> done) = 0;

  enum class Relay { sent, rateLimited, noPresenter, undelivered, replaced, ended };
  // Counts a command of phone connection `epoch` against the rate and, if
  // the presenter is connected, publishes `message` on its instance's
  // channel (undelivered when no instance listens there). An empty
  // `message` is only counted (sent: the caller delivers it itself).
  virtual void relay(const std::string& token, long long epoch, const std::string& message,
             Done<Relay> done) = 0;

  struct Check {
    enum class State { live, replaced, ended } state;
    std::string reason;
    bool presenter = false;  // live, and the presenter's handshake is done
  };
  // For an instance holding phone connection `epoch`: whether the session
  // still lives, and whether its presenter is there. A presenter whose
  // instance is dead ends it ("presenter-gone"); a session that is gone has
  // "expired".
  virtual void check(const std::string& token, long long epoch, Done<Check> done) = 0;
  // After the store came back: the claim (made with `secret`) and the
  // connection `epoch` of this instance's phone written back where the store
  // forgot them; answered as check is.
  virtual void restorePhone(const std::string& token, long long epoch, const std::string& secret,
                    Done<Check> done) = 0;

};
