// A real redis-server for tests, on a loopback port of its own, with nothing
// saved to disk. Stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

class RedisServerProcess {
 public:
  // Starts redis-server on a free port (with `password` as requirepass when
  // given) and waits until it answers; null when it does not come up.
  static std::unique_ptr<RedisServerProcess> start(std::string password = "");
  ~RedisServerProcess();

  std::uint16_t port() const { return port_; }
  // redis://[:PASSWORD@]127.0.0.1:PORT
  std::string url() const;

  // Kills the server (SIGKILL, so nothing is said to clients) and waits for it.
  void kill();
  // Starts it again on the same port; false when it does not come up.
  bool restart();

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
  RedisServerProcess(std::uint16_t port, std::string password)
      : port_(port), password_(std::move(password)) {}
  bool spawn();

  std::uint16_t port_;
  std::string password_;
  pid_t pid_ = -1;
};

// Runs `ioc` until `done` holds or `limit` passes; returns `done()`.
bool runUntil(boost::asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(5));
