// The HTTP and WebSocket server of clicker-service, on threads of its own.
//
//   GET /                   the front page: what the service is, how to use it
//   GET /token              {"id":"TOKEN"}: opens a pairing session
//   GET /ws                 the presenter's WebSocket, "Authorization: Bearer TOKEN"
//   GET /slide/TOKEN        the phone page (404 page for an unknown token)
//   GET /slide/TOKEN/ws     the phone's WebSocket (same origin as the page)
//   GET /static/...         the page's script, style and keep-awake video
//   GET /healthz, /metrics  liveness, and counters in the Prometheus format
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "hub_limits.h"
#include "redis/redis_url.h"

struct ServerConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8080;  // 0: the system chooses (see Server::port)
  std::string tlsCert;        // PEM files; both empty for plain HTTP
  std::string tlsKey;

  // I/O threads; 0: one per core that the process may run on. With Redis,
  // each thread is an instance of its own to Redis (redis/redis_shards.h).
  std::size_t threads = 0;

  const Clock* clock = nullptr;  // for session expiry and rate limits; the steady clock if null
  HubLimits limits;

  // With a Redis URL the sessions live in Redis, shared by every instance
  // that uses it (redis/redis_hub.h); without one, in this process (memory_engine.h).
  std::optional<RedisUrl> redis;
  // --redis-sentinel and the options that go with it, as given: parseOptions
  // checks them and makes `redis` of them.
  struct RedisSentinelOptions {
    std::vector<RedisAddress> addresses;
    std::string master;
    std::string password;          // the master's
    std::optional<unsigned> db;
    std::string sentinelPassword;  // the sentinels' own
  } redisSentinel;
  // Each instance beats in Redis every check interval. One that has not
  // beaten for the instance timeout and whose connections Redis saw close
  // (a process that died) is dead, and so is one silent for the partition
  // limit whatever Redis sees (cut off from it, or hung): the sessions of
  // its presenters end and their phones are told. Redis away, stopped or
  // restarted ends nothing: every instance gets the instance timeout to
  // beat again, and writes back what Redis forgot.
  std::chrono::milliseconds redisCheckInterval{1'000};
  std::chrono::milliseconds redisInstanceTimeout{3'000};
  std::chrono::milliseconds redisPartitionLimit{90'000};
  // A command relayed to another instance that does not answer within the
  // ack timeout is "undelivered"; one that reaches it more than the relay
  // deadline late is not written (session_hub.h). The ack timeout must
  // exceed the deadline and the presenter's answer timeout together.
  std::chrono::milliseconds redisAckTimeout{5'000};
  std::chrono::milliseconds redisRelayDeadline{1'000};

  // A request must arrive whole within this time (an idle keep-alive
  // connection is closed after it too).
  std::chrono::milliseconds requestTimeout{10'000};
  // TLS and WebSocket handshakes, and the closing handshake.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // A phone must say hello within this time after its WebSocket opens.
  std::chrono::milliseconds helloTimeout{10'000};
  // Both kinds of WebSocket get a ping after this much time; a peer that
  // sends nothing (not even the pong) for twice this time is dropped.
  std::chrono::milliseconds pingInterval{30'000};
  // A presenter gets a ping this often while no other is unanswered, and
  // after each command (the proof that its PC pressed it, peer.h); a ping
  // unanswered for the answer timeout makes its phone say that the PC does
  // not answer, and a command unproved by then "unconfirmed". Ended only as
  // above: silent for twice the ping interval.
  std::chrono::milliseconds presenterPingInterval{2'000};
  std::chrono::milliseconds presenterAnswerTimeout{3'000};
  // How often expired sessions are looked for.
  std::chrono::milliseconds sweepInterval{5'000};
  // Each kind of refusal is logged once per this time, with a count of the
  // others (refusal_log.h).
  std::chrono::milliseconds refusalLogInterval{10'000};
  // A graceful stop waits at most this long for the WebSockets to close.
  std::chrono::milliseconds stopTimeout{3'000};

  std::uint32_t headerLimit = 8 * 1024;  // bytes of one request's header (431 beyond)
  std::uint32_t bodyLimit = 1024;        // bytes of one request's body (413 beyond)
  std::size_t phoneMessageLimit = 256;   // bytes of one phone message (close 1009 beyond)
  // Connections open at once, HTTP and WebSocket: from one client address
  // (per /64 for IPv6), and in all. 0 in all: below the descriptor limit of
  // the process as it is at start (connectionCap in listener.h).
  std::size_t maxConnectionsPerAddress = 100;
  std::size_t maxConnections = 0;
  // Bytes of messages waiting to be written to one WebSocket; a peer that
  // lets more pile up is dropped. Replies are some 50 bytes: over a
  // thousand of them in a queue is no longer a slow network. The socket's
  // send buffer in the kernel gets the same size.
  std::size_t sendQueueLimit = 64 * 1024;
};

class Server {
 public:
  // Loads the TLS files if given, binds, and starts serving on threads of
  // its own. Fails with a message naming what failed.
  static Result<std::unique_ptr<Server>> start(ServerConfig config);

  ~Server();  // stops first
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  std::uint16_t port() const;

  // The number of I/O threads serving.
  std::size_t threads() const;

  // Begins a graceful stop and returns: no new connections are accepted,
  // every phone is told that the service stopped and closed, every
  // presenter closed with 1001 (going away).
  void beginStop();

  // Whether every WebSocket has ended (since beginStop, all of them close).
  bool drained() const;

  // Stops serving and drops every connection; waits for the threads to end.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
