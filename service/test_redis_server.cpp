/*
 * Runs a real redis-server as a child process on a loopback port and talks to it over blocking
 * hiredis connections. start picks a port, spawn launches the program and polls it with PING, and
 * the destructor kills and reaps it. The steps share pid_: positive while there is a child to
 * kill, 0 after spawn saw it exit, -1 when none could be launched or it was killed. runUntil
 * stands apart and drives an io_context until a condition holds.
 */
#include "test_redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Binding to port 0 makes the system choose an unused port, which getsockname reads back into
// addr. The socket is closed before returning, since redis-server could not bind the port while it
// is held. 0 means failure.
std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

std::unique_ptr<RedisServerProcess> RedisServerProcess::start(std::string password) {
  // The port is free when picked, but another test may bind it before
  // redis-server does; redis-server then exits, and a new port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = freePort();
    if (port == 0) return nullptr;
    std::unique_ptr<RedisServerProcess> p(new RedisServerProcess(port, password));
    // A server that ran but did not answer is killed when p is destroyed at the end of the round.
    if (p->spawn()) return p;
    if (p->pid_ == -1) return nullptr;  // redis-server could not be run at all
  }
  return nullptr;
}

RedisServerProcess::~RedisServerProcess() { kill(); }

std::string RedisServerProcess::url() const {
  std::string auth = password_.empty() ? "" : ":" + password_ + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
}

bool RedisServerProcess::spawn() {
  std::vector<std::string> args = {"redis-server",   "--port",       std::to_string(port_),
                                   "--bind",         "127.0.0.1",    "--save",
                                   "",               "--appendonly", "no",
                                   "--loglevel",     "warning",      "--daemonize",
                                   "no",             "--enable-debug-command", "local"};
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  // argv points into the strings of args, so args must be complete by now: a later push_back could
  // move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Order matters: 1 is opened on /dev/null first, then 2 becomes a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. The -1 tells start that another port would not
  // help, unlike the 0 set below.
  if (rc != 0) {
    pid_ = -1;
    std::fprintf(stderr,
                 "redis-server could not be run (%s): the Redis tests need it, "
                 "scripts/install-deps.sh test installs it\n",
                 std::strerror(rc));
    return false;
  }
  // 200 rounds with 25 ms pauses wait at least 5 seconds.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;  // it exited: the port was taken
      std::fprintf(stderr, "redis-server on port %u exited\n", static_cast<unsigned>(port_));
      return false;
    }
    // NOAUTH is an answer too: connectTo sends PING without AUTH, so a server with a password
    // refuses it and thereby shows it is up.
    if (query("PING") == "PONG" || query("PING").starts_with("NOAUTH")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "redis-server on port %u did not answer\n", static_cast<unsigned>(port_));
  return false;
}

void RedisServerProcess::kill() {
  // To ::kill, 0 would mean the test's own process group and -1 every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool RedisServerProcess::restart() {
  kill();
  return spawn();
}

std::string RedisServerProcess::query(const std::string& command) {
  std::vector<std::string> args;
  std::size_t at = 0;
  // Runs of blanks give no empty arguments: "GET  a" becomes "GET" and "a".
  while (at < command.size()) {
    std::size_t blank = command.find(' ', at);
    if (blank == std::string::npos) blank = command.size();
    if (blank > at) args.push_back(command.substr(at, blank - at));
    at = blank + 1;
  }
  return query(args);
}

namespace {

// One command on `c`: the reply as text ("" for nil, the number for
// integers and for the length of arrays).
std::string command(redisContext* c, const std::vector<std::string>& args) {
  std::string out = "<no reply>";
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (auto* r = static_cast<redisReply*>(
          redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()))) {
    switch (r->type) {
      case REDIS_REPLY_INTEGER: out = std::to_string(r->integer); break;
      case REDIS_REPLY_NIL: out = ""; break;
      case REDIS_REPLY_ARRAY: out = std::to_string(r->elements); break;
      // Strings, status lines and errors all come back as their text, which is how spawn can see
      // NOAUTH.
      default: out.assign(r->str, r->len);
    }
    freeReplyObject(r);
  }
  return out;
}

redisContext* connectTo(std::uint16_t port, const std::string& password,
                        const std::vector<std::string>& args) {
  timeval timeout{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeout);
  if (!c || c->err) {
    if (c) redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, timeout);
  if (!password.empty() && args != std::vector<std::string>{"PING"}) command(c, {"AUTH", password});
  return c;
}

}  // namespace

std::string RedisServerProcess::query(const std::vector<std::string>& args) {
  redisContext* c = connectTo(port_, password_, args);
  if (!c) return "<no connection>";
  std::string out = command(c, args);
  redisFree(c);
  return out;
}

std::unique_ptr<RedisServerProcess::Connection> RedisServerProcess::connect() {
  // The empty list is not PING, so a password is sent at once.
  redisContext* c = connectTo(port_, password_, {});
  if (!c) return nullptr;
  return std::unique_ptr<Connection>(new Connection(c));
}

RedisServerProcess::Connection::~Connection() { redisFree(static_cast<redisContext*>(context_)); }

std::string RedisServerProcess::Connection::query(const std::vector<std::string>& args) {
  return command(static_cast<redisContext*>(context_), args);
}

bool runUntil(boost::asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    // run_for leaves the context stopped when it runs out of work, and a stopped context would run
    // nothing in the next round.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  return done();
}
