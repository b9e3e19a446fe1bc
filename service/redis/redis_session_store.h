// The sessions as Redis holds them (session_store.h), shared by several
// instances. Each operation is one Lua script, so that what it reads and
// what it writes cannot interleave with another instance's; the events go
// to an instance's channel clicker:i:INSTANCE.
//
// Keys (every one expires; SID is the SHA-256 of the token in hex, so that
// Redis never holds a token):
//   clicker:s:SID   hash  state waiting|paired|ended, reason (when ended),
//                         deadline (ms, end of the pairing wait),
//                         presenter (instance holding the presenter's place),
//                         popen 1 once its handshake is done,
//                         claim (SHA-256 of the claim secret),
//                         phone (instance of the claiming phone), epoch (its
//                         connection number), seen (ms: when that phone was
//                         last heard of, for a takeover's grace); while a
//                         phone asks to take over: cand (its instance), cno
//                         (the request's number), cfresh (hash of the secret
//                         it gets). Expires with the pairing wait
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
//                   in peer.h), scored by the end of their pairing wait; the
//                   session's field wkey names it until it stops waiting
// The events of session_store.h go to an instance's channel
// clicker:i:INSTANCE, and commands are published there by relay.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "redis_client.h"
#include "session_store.h"

// The instance channel of `instance`.
std::string instanceChannel(const std::string& instance);

class RedisSessionStore final : public SessionStore {
 public:
  // `instance` is this process's id, as held in places and phone fields.
  RedisSessionStore(RedisClient& redis, StoreLimits limits, std::string instance);

  const std::string& instance() const override { return instance_; }
  const StoreLimits& limits() const override { return limits_; }
  bool ready() const override { return redis_.ready(); }
  void onReadyChange(std::function<void(bool)> handler) override {
    redis_.onReadyChange(std::move(handler));
  }

  void open(const std::string& address, const std::string& group, const std::string& token,
            Done<Open> done) override;
  void live(const std::string& token, Done<bool> done) override;
  void joinPresenter(const std::string& token, Done<Join> done) override;
  void presenterOpened(const std::string& token, Done<bool> done) override;
  void presenterAnswering(const std::string& token, bool answering, Done<bool> done) override;
  void presenterLeft(const std::string& token, Done<bool> done) override;
  void beat(Done<long long> done) override;
  void restorePresenter(const std::string& token, bool open, Done<bool> done) override;
  using SessionStore::hello;
  void hello(const std::string& token, const std::string& claim, const std::string& fresh,
             bool takeover, Done<Hello> done) override;
  void takeoverSeen(const std::string& token, long long epoch, std::chrono::milliseconds away,
                    Done<long long> done) override;
  void takeoverCheck(const std::string& token, long long number, Done<Takeover> done) override;
  void answerTakeover(const std::string& token, long long epoch, bool allow, Done<long long> done) override;
  void withdrawTakeover(const std::string& token, long long number, Done<bool> done) override;
  void forgetClaim(const std::string& token, const std::string& fresh, Done<bool> done) override;
  void phoneLeft(const std::string& token, long long epoch, Done<bool> done) override;
  void relay(const std::string& token, long long epoch, const std::string& message,
             Done<Relay> done) override;
  void check(const std::string& token, long long epoch, Done<Check> done) override;
  void restorePhone(const std::string& token, long long epoch, const std::string& secret,
                    Done<Check> done) override;

 private:
  void eval(std::string_view script, std::vector<std::string> keys, std::vector<std::string> args,
            RedisReplyHandler done);

  // The scripts as sent (with the prelude) and their SHA-1s, by the
  // address of their text.
  struct Script {
    std::string body;
    std::string sha1;
    // The connection (its number in RedisClient::Stats::connects) that it
    // was last sent whole on, or on which it followed one that was.
    std::uint64_t sentOn = UINT64_MAX;
  };
  std::unordered_map<const char*, Script> scripts_;

  RedisClient& redis_;
  StoreLimits limits_;
  std::string instance_;
};
