// A real redis-server for tests, on a loopback port of its own, with nothing
// saved to disk. Stopped by its process id when the object goes. And a
// sentinel set: a master, its replica and three real redis-sentinel
// processes watching them, timed so that a failover takes a few seconds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "redis/redis_client.h"

class RedisServerProcess {
 public:
  // Starts redis-server on a free port (with `password` as requirepass when
  // given, and `extra` arguments such as {"--replicaof", ...}) and waits
  // until it answers; null when it does not come up.
  static std::unique_ptr<RedisServerProcess> start(std::string password = "",
                                                   std::vector<std::string> extra = {});
  ~RedisServerProcess();

  std::uint16_t port() const { return port_; }
  // redis://[:PASSWORD@]127.0.0.1:PORT
  std::string url() const;

  // Kills the server (SIGKILL, so nothing is said to clients) and waits for it.
  void kill();
  // Starts it again on the same port; false when it does not come up.
  bool restart();
  // SIGSTOP and SIGCONT: a server that keeps its connections and answers
  // nothing, as a hung host does.
  void freeze();
  void thaw();

  // One command over a short-lived blocking connection, for checks from the
  // test itself: the reply as text ("" for nil, the number for integers).
  std::string query(const std::string& command);
  // The same with the arguments given one by one (they may hold blanks).
  std::string query(const std::vector<std::string>& args);

  // A blocking connection of the test's own, kept open: for commands that
  // must reach the server while it turns new connections away.
  class Connection {
   public:
    ~Connection();
    // The reply as query gives it.
    std::string query(const std::vector<std::string>& args);

   private:
    friend class RedisServerProcess;
    explicit Connection(void* context) : context_(context) {}
    void* context_;  // redisContext
  };
  // Null when it could not connect.
  std::unique_ptr<Connection> connect();

 private:
  RedisServerProcess(std::uint16_t port, std::string password, std::vector<std::string> extra)
      : port_(port), password_(std::move(password)), extra_(std::move(extra)) {}
  bool spawn();

  std::uint16_t port_;
  std::string password_;
  std::vector<std::string> extra_;
  // Its working folder, of its own: a replica keeps the master's data there
  // (dump.rdb) whatever --save says.
  std::string dir_;
  pid_t pid_ = -1;
};

// A master (redis-server), one replica of it, and three redis-sentinel
// processes with a quorum of two, all on free loopback ports, the sentinels'
// files in a temporary folder of their own. A master silent for a second is
// down; a failover that stalls is tried again after four. Everything is
// stopped by process id when the object goes.
class RedisSentinelSet {
 public:
  // Starts it all and waits until the replica is in sync and every
  // sentinel knows the replica and the two other sentinels; null (with the
  // reason on standard error) when it does not come up.
  static std::unique_ptr<RedisSentinelSet> start(std::string master = "clicker");
  ~RedisSentinelSet();

  const std::string& masterName() const { return name_; }
  // "127.0.0.1:PORT,127.0.0.1:PORT,127.0.0.1:PORT"
  std::string sentinelList() const;
  std::vector<std::uint16_t> sentinelPorts() const { return sentinelPorts_; }

  RedisServerProcess& master() { return *master_; }
  RedisServerProcess& replica() { return *replica_; }

  // The master's port as sentinel `i` names it (0 when it does not answer).
  std::uint16_t namedMasterPort(std::size_t i = 0) const;
  // Waits until every sentinel names the replica as the master.
  bool waitForFailover(std::chrono::milliseconds limit);
  // Waits until the master has passed every write so far to the replica.
  bool replicaInSync();

 private:
  RedisSentinelSet() = default;
  bool spawnSentinel(std::size_t i);
  bool settled();

  std::string name_;
  std::string dir_;
  std::unique_ptr<RedisServerProcess> master_, replica_;
  std::vector<std::uint16_t> sentinelPorts_;
  std::vector<pid_t> sentinelPids_;
};

// Runs `ioc` until `done` holds or `limit` passes; returns `done()`.
bool runUntil(boost::asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(5));

// The reply to one command of `client`, running `ioc` until it comes (an
// Error "no answer" after 5 s).
Result<RedisReply> commandReply(boost::asio::io_context& ioc, RedisClient& client,
                                std::vector<std::string> args);
