/*
 * Runs real redis-server and redis-sentinel processes for tests and talks to them with blocking
 * hiredis calls. A start picks a free port, spawns the program and polls it until it answers; when
 * the program exits instead, another port is tried. Queries go through connectTo and then command,
 * which turns the reply into text. The sentinel set builds on the server class: master first, then
 * the replica pointed at its port, then the sentinels. runUntil and commandReply instead drive an
 * io_context, for tests of the asynchronous client.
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Starts args[0] (looked up in PATH) with `args`, its standard output and
// error thrown away; posix_spawnp's result, 0 when it started.
int spawnQuietly(std::vector<std::string> args, pid_t& pid) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: descriptor 1 is opened on /dev/null first, then 2 becomes a copy of it.
  // Turned round, standard error would still reach the test's own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the port is used, so nothing reserves it and callers must cope with losing it. 0
// means failure, also when socket() gave -1, since bind then fails.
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

std::unique_ptr<RedisServerProcess> RedisServerProcess::start(std::string password,
                                                              std::vector<std::string> extra) {
  // The port is free when picked, but another test may bind it before
  // redis-server does; redis-server then exits, and a new port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = freePort();
    if (port == 0) return nullptr;
    // A failed attempt's object goes at the end of its round, which kills a server that never
    // answered and removes its folder.
    std::unique_ptr<RedisServerProcess> p(new RedisServerProcess(port, password, extra));
    if (p->spawn()) return p;
    if (p->pid_ == -1) return nullptr;  // redis-server could not be run at all
  }
  return nullptr;
}

// kill waits for the process, so the server is gone before its folder is removed. The error_code
// overload keeps a failed removal from throwing out of the destructor.
RedisServerProcess::~RedisServerProcess() {
  kill();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string RedisServerProcess::url() const {
  std::string auth = password_.empty() ? "" : ":" + password_ + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port_);
}

bool RedisServerProcess::spawn() {
  if (dir_.empty()) {
    char dir[] = "/tmp/clicker-redis-XXXXXX";
    if (!mkdtemp(dir)) {
      std::fprintf(stderr, "no temporary folder for redis-server: %s\n", std::strerror(errno));
      return false;
    }
    dir_ = dir;
  }
  // "--daemonize no" keeps the server itself as the child, so that pid_ is the process that kill,
  // freeze and waitpid act on.
  std::vector<std::string> args = {"redis-server",   "--port",       std::to_string(port_),
                                   "--bind",         "127.0.0.1",    "--save",
                                   "",               "--appendonly", "no",
                                   "--loglevel",     "warning",      "--daemonize",
                                   "no",             "--enable-debug-command", "local",
                                   "--dir",          dir_};
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  args.insert(args.end(), extra_.begin(), extra_.end());
  int rc = spawnQuietly(args, pid_);
  if (rc != 0) {
    pid_ = -1;
    std::fprintf(stderr,
                 "redis-server could not be run (%s): the Redis tests need it, "
                 "scripts/install-deps.sh test installs it\n",
                 std::strerror(rc));
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    // The exit check comes before the PING, since another server holding the port could answer in
    // place of the one that exited. WNOHANG makes waitpid return 0 while the child still runs.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // 0 rather than -1: start takes -1 for a program that cannot be run and gives up, while 0
      // lets it try another port.
      pid_ = 0;  // it exited: the port was taken
      std::fprintf(stderr, "redis-server on port %u exited\n", static_cast<unsigned>(port_));
      return false;
    }
    // connectTo sends PING without AUTH, so a server with a password answers NOAUTH, which shows
    // just as well that it is up.
    if (query("PING") == "PONG" || query("PING").starts_with("NOAUTH")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::fprintf(stderr, "redis-server on port %u did not answer\n", static_cast<unsigned>(port_));
  return false;
}

// Nothing is signalled without a child: to the system call, process id 0 means the caller's whole
// process group and -1 every process it may signal. SIGKILL also ends a server stopped by freeze.
// The wait reaps the child, so the old server is gone before restart binds the port again.
void RedisServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Unlike start, this tries no other port: when something else has taken port_ meanwhile, the
// result is false.
bool RedisServerProcess::restart() {
  kill();
  return spawn();
}

void RedisServerProcess::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServerProcess::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Runs of blanks yield no empty arguments. In "WAIT 1 2000" the blanks are at 4 and 6, and the
// end, 11, stands in for a third, which gives WAIT, 1 and 2000. There is no quoting.
std::string RedisServerProcess::query(const std::string& command) {
  std::vector<std::string> args;
  std::size_t at = 0;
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
  // Stays when hiredis returns null, as on a timeout or a closed connection, so that callers can
  // tell this from the "" of a nil reply.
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
      // Strings, status lines and errors carry their text here, so an error comes back as its
      // message.
      default: out.assign(r->str, r->len);
    }
    freeReplyObject(r);
  }
  return out;
}

redisContext* connectTo(std::uint16_t port, const std::string& password,
                        const std::vector<std::string>& args) {
  // One second for connecting and, through redisSetTimeout, for each later wait on the socket, so
  // a frozen server delays a query but does not hang it.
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
    // run_for leaves the context stopped when it runs out of work, and a stopped context runs no
    // handlers until it is restarted. The 10 ms slices let `done` notice changes that no handler
    // of `ioc` makes.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

Result<RedisReply> commandReply(boost::asio::io_context& ioc, RedisClient& client,
                                std::vector<std::string> args) {
  // The optional tells "no callback yet" from a Result that holds an error, which is returned as
  // it came.
  std::optional<Result<RedisReply>> out;
  client.command(std::move(args), [&out](Result<RedisReply> r) { out = std::move(r); });
  if (!runUntil(ioc, [&] { return out.has_value(); })) return std::unexpected(Error("no answer"));
  return *out;
}

namespace {

// The master's address as the sentinel on `port` names it: its port, 0
// when the sentinel does not answer or knows no such master.
std::uint16_t askSentinel(std::uint16_t port, const std::string& name) {
  timeval timeout{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeout);
  if (!c || c->err) {
    if (c) redisFree(c);
    return 0;
  }
  redisSetTimeout(c, timeout);
  std::uint16_t out = 0;
  if (auto* r = static_cast<redisReply*>(
          redisCommand(c, "SENTINEL get-master-addr-by-name %s", name.c_str()))) {
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
      out = static_cast<std::uint16_t>(std::atoi(r->element[1]->str));
    }
    freeReplyObject(r);
  }
  redisFree(c);
  return out;
}

// `done` is tried before the clock, so a limit of 0 still gives one check. The limit counts only
// between checks: a `done` that blocks can overrun it.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

std::unique_ptr<RedisSentinelSet> RedisSentinelSet::start(std::string master) {
  // Owned from the start, so that an early return runs the destructor, which copes with a
  // half-built set and stops what already runs.
  std::unique_ptr<RedisSentinelSet> set(new RedisSentinelSet);
  set->name_ = std::move(master);
  char dir[] = "/tmp/clicker-sentinel-XXXXXX";
  if (!mkdtemp(dir)) {
    std::fprintf(stderr, "no temporary folder for the sentinels: %s\n", std::strerror(errno));
    return nullptr;
  }
  set->dir_ = dir;
  set->master_ = RedisServerProcess::start();
  if (!set->master_) return nullptr;
  set->replica_ = RedisServerProcess::start(
      "", {"--replicaof", "127.0.0.1", std::to_string(set->master_->port())});
  if (!set->replica_) return nullptr;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!set->spawnSentinel(i)) return nullptr;
  }
  // Sentinels find the replica through the master's INFO, and each other
  // through the hello messages they publish every two seconds.
  if (!waitFor([&] { return set->settled(); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the sentinels did not find the replica and each other\n");
    return nullptr;
  }
  return set;
}

// Only a sentinel that exited earns another port; one that runs but does not answer within 5 s is
// killed and ends the attempts. Port and process id are stored together, so an index means the
// same sentinel in both lists.
bool RedisSentinelSet::spawnSentinel(std::size_t i) {
  std::string conf = dir_ + "/sentinel-" + std::to_string(i) + ".conf";
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = freePort();
    if (port == 0) return false;
    // Rewritten by the sentinel as it learns the set: a file of its own.
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "port %u\nbind 127.0.0.1\ndaemonize no\ndir %s\nlogfile \"%s/sentinel-%zu.log\"\n"
                 "sentinel monitor %s 127.0.0.1 %u 2\n"
                 "sentinel down-after-milliseconds %s 1000\n"
                 "sentinel failover-timeout %s 2000\n"
                 "sentinel parallel-syncs %s 1\n",
                 static_cast<unsigned>(port), dir_.c_str(), dir_.c_str(), i, name_.c_str(),
                 static_cast<unsigned>(master_->port()), name_.c_str(), name_.c_str(),
                 name_.c_str());
    std::fclose(f);
    std::vector<std::string> args = {"redis-sentinel", conf};
    pid_t pid = -1;
    int rc = spawnQuietly(args, pid);
    if (rc != 0) {
      std::fprintf(stderr,
                   "redis-sentinel could not be run (%s): "
                   "scripts/install-deps.sh test installs it\n",
                   std::strerror(rc));
      return false;
    }
    bool exited = false;
    bool up = waitFor(
        [&] {
          // A reaped child cannot be waited for again, so `exited` remembers it and ends the wait
          // at once instead of after 5 s.
          if (waitpid(pid, nullptr, WNOHANG) == pid) exited = true;
          return exited || askSentinel(port, name_) != 0;
        },
        std::chrono::seconds(5));
    if (up && !exited) {
      sentinelPorts_.push_back(port);
      sentinelPids_.push_back(pid);
      return true;
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      std::fprintf(stderr, "redis-sentinel on port %u did not answer\n",
                   static_cast<unsigned>(port));
      return false;
    }
  }
  return false;
}

// With three sentinels, each must list 1 replica and 3 - 1 = 2 sentinels, as it leaves itself out.
// A failed command leaves its count at 0, which reads as not settled.
bool RedisSentinelSet::settled() {
  if (replica_->query("INFO replication").find("master_link_status:up") == std::string::npos) {
    return false;
  }
  for (std::uint16_t port : sentinelPorts_) {
    timeval timeout{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, timeout);
    if (!c || c->err) {
      if (c) redisFree(c);
      return false;
    }
    redisSetTimeout(c, timeout);
    std::size_t counts[2] = {0, 0};
    const char* what[2] = {"replicas", "sentinels"};
    for (int k = 0; k < 2; ++k) {
      if (auto* r = static_cast<redisReply*>(
              redisCommand(c, "SENTINEL %s %s", what[k], name_.c_str()))) {
        if (r->type == REDIS_REPLY_ARRAY) counts[k] = r->elements;
        freeReplyObject(r);
      }
    }
    redisFree(c);
    if (counts[0] != 1 || counts[1] != sentinelPorts_.size() - 1) return false;
  }
  return true;
}

RedisSentinelSet::~RedisSentinelSet() {
  // The sentinels go first, so that they do not react to the servers' end. Their folder goes last,
  // when none of them can still write to it.
  for (pid_t pid : sentinelPids_) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  replica_.reset();
  master_.reset();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string RedisSentinelSet::sentinelList() const {
  std::string out;
  for (std::uint16_t port : sentinelPorts_) {
    if (!out.empty()) out += ',';
    out += "127.0.0.1:" + std::to_string(port);
  }
  return out;
}

std::uint16_t RedisSentinelSet::namedMasterPort(std::size_t i) const {
  return askSentinel(sentinelPorts_.at(i), name_);
}

bool RedisSentinelSet::waitForFailover(std::chrono::milliseconds limit) {
  return waitFor(
      [&] {
        // The sentinels learn of a failover at different times, so one that names the replica is
        // not enough. One that does not answer gives 0, which never equals the replica's port.
        for (std::size_t i = 0; i < sentinelPorts_.size(); ++i) {
          if (namedMasterPort(i) != replica_->port()) return false;
        }
        return true;
      },
      limit);
}

bool RedisSentinelSet::replicaInSync() { return master_->query("WAIT 1 2000") == "1"; }
