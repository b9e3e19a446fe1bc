// The sessions as Redis holds them, for the engine that shares them between
// instances. Each operation is one Lua script, so that what it reads and
// what it writes cannot interleave with another instance's.
//
// Keys (every one expires; SID is the SHA-256 of the token in hex, so that
// Redis never holds a token):
//   clicker:s:SID   hash  state waiting|paired|ended, reason (when ended),
//                         deadline (ms, end of the pairing wait),
//                         presenter (instance holding the presenter's place),
//                         popen 1 once its handshake is done,
//                         claim (SHA-256 of the claim secret),
//                         phone (instance of the claiming phone), epoch (its
//                         connection number). Expires with the pairing wait
//                         while waiting, a minute after it ended; while an
//                         instance holds its presenter's place it lives as
//                         long as that instance does.
//   clicker:h       the instances' heartbeats: each id scored by its last
//                   beat (Redis's time, ms); clicker:beat the last beat of
//                   any, clicker:grace when the last gap in them ended;
//                   clicker:cut the instances found silent while still
//                   subscribed, each with its last beat then
//   clicker:o:INSTANCE  the sessions whose presenter's place it holds
//   clicker:rc:SID  the phone's commands in the last second (sorted set)
//   clicker:rt:ADDR token requests of one address in the last minute
//   clicker:w:GROUP the waiting sessions of one address group (addressGroup
//                   in hub.h), scored by the end of their pairing wait; the
//                   session's field wkey names it until it stops waiting
// Events for an instance go to its channel clicker:i:INSTANCE as JSON:
//   {"t":"presenter","s":SID,"e":EPOCH}        the presenter is connected
//   {"t":"ended","s":SID,"e":EPOCH,"reason":R} the session ended
//   {"t":"replaced","s":SID,"e":EPOCH}          the phone connected elsewhere
//   {"t":"answering","s":SID,"e":EPOCH,"a":B}   the presenter's PC answers or not
// and commands are published there by relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "redis_client.h"

struct StoreLimits {
  std::chrono::milliseconds pairingWait = std::chrono::minutes(10);
  // An instance that has not beaten for `instanceStale` is dead if Redis
  // holds no bus subscription of its, or once it has not beaten for
  // `instanceDead` (it is cut off from Redis, or hangs): its sessions end.
  std::chrono::milliseconds instanceStale{3'000};
  std::chrono::milliseconds instanceDead{90'000};
  std::chrono::milliseconds endedKept{60'000};  // how long an ended session is remembered
  std::size_t tokensPerMinute = 60;             // per client address
  std::size_t commandsPerSecond = 20;           // per session's phone
  std::size_t waitingPerAddress = 16;           // sessions waiting for their presenter, per group
};

// The instance channel of `instance`.
std::string instanceChannel(const std::string& instance);
// The session id of `token` (64 hex digits).
std::string sessionId(std::string_view token);

class SessionStore {
 public:
  template <class T>
  using Done = std::function<void(Result<T>)>;

  // `instance` is this process's id, as held in leases and phone fields.
  SessionStore(RedisClient& redis, StoreLimits limits, std::string instance);

  const std::string& instance() const { return instance_; }
  const StoreLimits& limits() const { return limits_; }

  enum class Open { opened, rateLimited, waitingCap };
  // /token: records `token` as a new waiting session unless `address` is
  // over its token rate, or its address group (addressGroup in hub.h) has
  // too many sessions waiting for their presenter.
  void open(const std::string& address, const std::string& group, const std::string& token,
            Done<Open> done);

  // Whether the session exists and has not ended.
  void live(const std::string& token, Done<bool> done);

  enum class Join { joined, badToken, taken };
  // Takes the presenter's place for this instance. A place held by an
  // instance that is dead ends the session. A place
  // this instance took but never opened is taken again (a join whose
  // answer was lost can be made again).
  void joinPresenter(const std::string& token, Done<Join> done);
  // The presenter's handshake is done: tells the phone's instance. False
  // when this instance no longer holds the place. Can be made again.
  void presenterOpened(const std::string& token, Done<bool> done);
  // The presenter's PC stopped answering, or answers again: tells the
  // phone's instance. False when this instance no longer holds the place.
  void presenterAnswering(const std::string& token, bool answering, Done<bool> done);
  // The presenter's connection ended. Before its handshake was done the
  // session goes back to waiting; after it, the session ends
  // ("presenter-gone") and the phone's instance is told.
  void presenterLeft(const std::string& token, Done<bool> done);
  // This instance's heartbeat, due every second or so; it also ends the
  // sessions of the instances found dead (their phones' instances are
  // told). The count of those sessions.
  void beat(Done<long long> done);
  // After Redis came back: the place of this instance's presenter on
  // `token` (`open`: its handshake is done) written back, the session made
  // again if Redis forgot it. False when the session ended or another
  // instance holds the place: the presenter should go.
  void restorePresenter(const std::string& token, bool open, Done<bool> done);

  struct Hello {
    enum class Outcome { claimed, returned, refused, ended } outcome;
    std::string reason;       // why it ended
    long long epoch = 0;      // this phone connection's number
    bool presenter = false;   // the presenter's handshake is done
  };
  // A phone's hello on this instance, with the claim secret it presented
  // (empty for none). `fresh` becomes the claim secret when the session has
  // none yet; a claim already made with `fresh` (the same hello, made again
  // after its answer was lost) is claimed again. A returning phone's
  // previous instance is told "replaced".
  void hello(const std::string& token, const std::string& claim, const std::string& fresh,
             Done<Hello> done);
  // Undoes a claim made with `fresh` by a hello whose answer never reached
  // its phone, so that the phone's next hello can claim the session. False
  // when the claim is another one.
  void forgetClaim(const std::string& token, const std::string& fresh, Done<bool> done);
  // The phone connection `epoch` ended.
  void phoneLeft(const std::string& token, long long epoch, Done<bool> done);

  enum class Relay { sent, rateLimited, noPresenter, undelivered, replaced, ended };
  // Counts a command of phone connection `epoch` against the rate and, if
  // the presenter is connected, publishes `message` on its instance's
  // channel (undelivered when no instance listens there). An empty
  // `message` is only counted (sent: the caller delivers it itself).
  void relay(const std::string& token, long long epoch, const std::string& message,
             Done<Relay> done);

  struct Check {
    enum class State { live, replaced, ended } state;
    std::string reason;
    bool presenter = false;  // live, and the presenter's handshake is done
  };
  // For an instance holding phone connection `epoch`: whether the session
  // still lives, and whether its presenter is there. A presenter whose
  // instance is dead ends it ("presenter-gone"); a session that is gone has
  // "expired".
  void check(const std::string& token, long long epoch, Done<Check> done);
  // After Redis came back: the claim (made with `secret`) and the
  // connection `epoch` of this instance's phone written back where Redis
  // forgot them; answered as check is.
  void restorePhone(const std::string& token, long long epoch, const std::string& secret,
                    Done<Check> done);

 private:
  void eval(std::string_view script, std::vector<std::string> keys, std::vector<std::string> args,
            RedisReplyHandler done);

  // The scripts as sent (with the prelude) and their SHA-1s, by the
  // address of their text.
  struct Script {
    std::string body;
    std::string sha1;
  };
  std::unordered_map<const char*, Script> scripts_;

  RedisClient& redis_;
  StoreLimits limits_;
  std::string instance_;
};
