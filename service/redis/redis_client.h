// One connection to Redis over hiredis's asynchronous API, run by the
// service's io_context (see asio_hiredis.h). It connects by itself, sends
// AUTH and SELECT when the URL asks for them, and when the connection is
// refused, breaks or stops answering it tries again after a growing pause.
// All calls, and all the handlers it calls, are on the io_context's thread.
//
// A client is used either for commands or, once subscribe was called, for
// pub/sub only (Redis takes no other commands on a subscribed connection);
// its subscriptions are made again after every reconnect. A subscribed
// connection is checked as a command connection is: every ping interval it
// subscribes again to its channels, and a confirmation that does not come
// within the reply timeout (nor any message) drops it. (hiredis 0.14 never
// hands back the reply to a PING on a subscribed connection, while it does
// route a SUBSCRIBE's confirmation.)
//
// With sentinels in the URL, each attempt first asks them in turn for the
// master's address (SENTINEL get-master-addr-by-name), connects there and
// checks with ROLE that it is the master before anything else. A failover
// is followed three ways: the master's connection breaks; a reply
// -READONLY says the server was made a replica (the connection is dropped);
// or a sentinel announces +switch-master, which the client hears on a
// subscription of its own to each sentinel, and it then moves at once
// rather than after its pause. Each time the sentinels are asked again.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "redis_url.h"

struct redisAsyncContext;

// A reply from Redis, copied out of hiredis. Error replies arrive as Error.
struct RedisReply {
  enum class Kind { nil, integer, string, status, array };
  Kind kind = Kind::nil;
  long long integer = 0;
  std::string text;  // of a string or status reply
  std::vector<RedisReply> elements;
};

using RedisReplyHandler = std::function<void(Result<RedisReply>)>;

struct RedisClientOptions {
  RedisUrl url;
  std::string name = "redis";  // names the connection in log lines
  // How long a connection attempt may take.
  std::chrono::milliseconds connectTimeout{2000};
  // A command connection that owes replies and has given none for this long
  // is dropped and made again (a busy Redis that still answers is kept);
  // an idle one is checked with PING this often, a subscribed one with
  // SUBSCRIBE.
  std::chrono::milliseconds replyTimeout{3000};
  std::chrono::milliseconds pingInterval{1000};
  // The pause before the next attempt doubles from min to max.
  std::chrono::milliseconds backoffMin{100};
  std::chrono::milliseconds backoffMax{5000};
};

class RedisClient {
 public:
  RedisClient(boost::asio::io_context& ioc, RedisClientOptions options);
  // Drops the connection; handlers of commands in flight, or of failures
  // not yet reported, are not called.
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Makes the first attempt to connect.
  void start();

  // Sends one command. `done` gets the reply, or an Error for an error reply,
  // a connection that is not ready or is lost before the reply. It is never
  // called before command returns.
  void command(std::vector<std::string> args, RedisReplyHandler done);

  // Subscribes to `channel`: each message on it goes to `onMessage`. Call
  // before start; the connection is then for pub/sub only.
  void subscribe(std::string channel, std::function<void(std::string_view)> onMessage);

  // Called with true once the connection is ready (after AUTH, SELECT, ROLE
  // and SUBSCRIBE), with false when a ready connection is lost.
  void onReadyChange(std::function<void(bool)> handler) { onReadyChange_ = std::move(handler); }

  bool ready() const { return ready_; }
  // Why the last attempt or connection failed, for log lines and refusals.
  const std::string& lastError() const { return lastError_; }
  // Where the connection goes or went last: the URL's address, or the
  // master the sentinels named (empty before any answered).
  const RedisAddress& address() const { return master_; }

  // Drops the connection (its commands in flight fail) and connects again
  // after the pause.
  void drop(const std::string& why);

  struct Stats {
    std::uint64_t connects = 0;     // connections that became ready
    std::uint64_t failures = 0;     // attempts that failed and ready connections lost
    std::uint64_t errorReplies = 0; // commands answered with an error or not at all
  };
  const Stats& stats() const { return stats_; }

 private:
  struct Pending;
  static void onConnect(const redisAsyncContext* ac, int status);
  static void onDisconnect(const redisAsyncContext* ac, int status);
  static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void onMessage(redisAsyncContext* ac, void* reply, void* privdata);

  void connect();
  void handshake();
  void askSentinel();
  void subscribeAll();
  void send(std::vector<std::string> args, RedisReplyHandler done);
  void becomeReady();
  void lost(std::string why);
  void reconnectLater();
  void tick();
  void checkSubscriptions();
  void switchMaster(std::string_view announcement);

  // What the connection of the moment is for: asking a sentinel, or the
  // master (the URL's address, or the one a sentinel named).
  enum class Stage { sentinel, master };

  boost::asio::io_context& ioc_;
  RedisClientOptions options_;
  redisAsyncContext* context_ = nullptr;
  bool connected_ = false;  // the TCP connection is up (hiredis will report its end)
  bool ready_ = false;
  bool started_ = false;
  std::string dropReason_;
  std::string lastError_ = "not connected yet";
  unsigned attempts_ = 0;  // failed attempts in a row
  std::deque<std::chrono::steady_clock::time_point> inFlight_;  // send times, oldest first
  std::chrono::steady_clock::time_point lastReply_;
  std::map<std::string, std::function<void(std::string_view)>> channels_;
  // Confirmations owed for the SUBSCRIBEs sent, and when the last check was sent.
  std::size_t confirmationsOwed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> checkSent_;
  Stage stage_ = Stage::master;
  RedisAddress master_;
  bool masterNamed_ = false;  // a sentinel just answered: the next attempt goes to master_
  std::size_t sentinel_ = 0;  // the sentinel asked next
  std::size_t sentinelsFailed_ = 0;  // in a row, since one last answered
  std::string sentinelErrors_;       // what each said in this round
  // With sentinels: one subscription to +switch-master on each.
  std::vector<std::unique_ptr<RedisClient>> watches_;
  std::function<void(bool)> onReadyChange_;
  boost::asio::steady_timer retryTimer_;
  boost::asio::steady_timer connectTimer_;
  boost::asio::steady_timer tickTimer_;
  Stats stats_;
  // Handlers posted for later are dropped once the client is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
