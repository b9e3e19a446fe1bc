#include "redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <boost/asio/post.hpp>

#include "asio_hiredis.h"
#include "event_log.h"

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using std::chrono::steady_clock;

namespace {

RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind = r->type == REDIS_REPLY_STRING ? RedisReply::Kind::string : RedisReply::Kind::status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

// What a command's callback needs: the client is found through the
// context's data, which is null once the client is gone.
struct RedisClient::Pending {
  RedisReplyHandler done;
  bool counted = true;  // has an entry in inFlight_
};

RedisClient::RedisClient(asio::io_context& ioc, RedisClientOptions options)
    : ioc_(ioc),
      options_(std::move(options)),
      retryTimer_(ioc),
      connectTimer_(ioc),
      tickTimer_(ioc) {}

RedisClient::~RedisClient() {
  watches_.clear();
  if (context_) {
    context_->data = nullptr;  // the callbacks that follow only free their data
    redisAsyncFree(context_);
    context_ = nullptr;
  }
}

void RedisClient::start() {
  if (started_) return;
  started_ = true;
  if (const auto& s = options_.url.sentinels) {
    for (const RedisAddress& a : s->addresses) {
      RedisClientOptions o = options_;
      o.name = options_.name + "-sentinel";  // the log line names its address
      o.url = RedisUrl{a.host, a.port, s->password, 0, std::nullopt};
      auto watch = std::make_unique<RedisClient>(ioc_, std::move(o));
      watch->subscribe("+switch-master", [this](std::string_view m) { switchMaster(m); });
      watch->start();
      watches_.push_back(std::move(watch));
    }
  } else {
    master_ = {options_.url.host, options_.url.port};
  }
  connect();
  tick();
}

void RedisClient::connect() {
  RedisAddress target = master_;
  stage_ = Stage::master;
  if (const auto& s = options_.url.sentinels; s && !masterNamed_) {
    stage_ = Stage::sentinel;
    target = s->addresses[sentinel_ % s->addresses.size()];
  }
  masterNamed_ = false;
  redisAsyncContext* ac = redisAsyncConnect(target.host.c_str(), target.port);
  if (!ac || ac->err) {
    std::string why = ac ? ac->errstr : "out of memory";
    if (ac) redisAsyncFree(ac);
    return lost("connect: " + why);
  }
  if (!attachToAsio(ac, ioc_)) {
    redisAsyncFree(ac);
    return lost("connect: cannot watch the socket");
  }
  context_ = ac;
  ac->data = this;
  redisAsyncSetDisconnectCallback(ac, &RedisClient::onDisconnect);
  redisAsyncSetConnectCallback(ac, &RedisClient::onConnect);
  connectTimer_.expires_after(options_.connectTimeout);
  // Covers the handshake too: a server that accepts but never answers (or
  // answers the handshake with an error) is dropped and tried again.
  connectTimer_.async_wait([this](error_code ec) {
    if (ec || ready_ || !context_) return;
    if (connected_) {
      return drop("handshake: no answer within " + std::to_string(options_.connectTimeout.count()) +
                  " ms");
    }
    redisAsyncContext* stale = context_;
    context_ = nullptr;
    stale->data = nullptr;
    redisAsyncFree(stale);
    lost("connect: no answer within " + std::to_string(options_.connectTimeout.count()) + " ms");
  });
}

void RedisClient::onConnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisClient*>(ac->data);
  if (!self) return;
  if (status != REDIS_OK) {
    self->connectTimer_.cancel();
    // hiredis frees the context after this callback.
    self->context_ = nullptr;
    return self->lost(std::string("connect: ") + ac->errstr);
  }
  self->connected_ = true;
  self->handshake();
}

void RedisClient::onDisconnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisClient*>(ac->data);
  if (!self) return;
  self->context_ = nullptr;
  self->connected_ = false;
  if (self->masterNamed_) {
    // The sentinel's connection ends once it has answered; the master's
    // follows at once. Posted: hiredis is still freeing this context.
    self->dropReason_.clear();
    self->inFlight_.clear();
    asio::post(self->ioc_, [self, alive = std::weak_ptr<bool>(self->alive_)] {
      if (alive.lock() && !self->context_) self->connect();
    });
    return;
  }
  std::string why = !self->dropReason_.empty() ? self->dropReason_
                    : status == REDIS_OK      ? std::string("closed")
                                              : std::string(ac->errstr);
  self->lost(why);
}

// AUTH and SELECT go first, then with sentinels ROLE; the connection is
// ready when the last of them (or PING) has answered, or for pub/sub when
// every SUBSCRIBE has.
void RedisClient::handshake() {
  if (stage_ == Stage::sentinel) return askSentinel();
  auto failed = [this](const char* what) {
    return [this, what](Result<RedisReply> r) {
      if (!r) drop(std::string(what) + ": " + r.error().message());
    };
  };
  if (!options_.url.password.empty()) send({"AUTH", options_.url.password}, failed("AUTH"));
  if (options_.url.db != 0) send({"SELECT", std::to_string(options_.url.db)}, failed("SELECT"));
  if (options_.url.sentinels) {
    // The sentinels' answer may be stale: a master just demoted, or one
    // restarted as a replica, is refused before anything is written to it.
    send({"ROLE"}, [this](Result<RedisReply> r) {
      if (!r) return drop("ROLE: " + r.error().message());
      std::string role = r->elements.empty() ? "" : r->elements[0].text;
      if (role != "master") {
        drop(master_.describe() + " is a " + (role.empty() ? "server of no role" : role) +
             ", not the master");
      }
    });
  }
  if (channels_.empty()) {
    send({"PING"}, [this](Result<RedisReply> r) {
      // An error here is LOADING after a restart, or NOAUTH without a password.
      if (!r) return drop("PING: " + r.error().message());
      becomeReady();
    });
    return;
  }
  subscribeAll();
}

// One SUBSCRIBE for every channel, each confirmed on its own. Sent again
// on a subscribed connection it changes nothing in Redis, and its
// confirmations are the replies that show the connection is served.
void RedisClient::subscribeAll() {
  std::vector<const char*> argv = {"SUBSCRIBE"};
  std::vector<std::size_t> lens = {9};
  for (const auto& [channel, handler] : channels_) {
    argv.push_back(channel.c_str());
    lens.push_back(channel.size());
  }
  // No callback data: a repeated SUBSCRIBE replaces the channel's callback
  // in hiredis, which would lose data of the one before.
  if (redisAsyncCommandArgv(context_, &RedisClient::onMessage, nullptr,
                            static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
    return drop("SUBSCRIBE failed");
  }
  confirmationsOwed_ += channels_.size();
}

// AUTH if the sentinels want it, then the question; its answer ends this
// connection and names where the next one goes.
void RedisClient::askSentinel() {
  const RedisSentinels& s = *options_.url.sentinels;
  if (!s.password.empty()) {
    send({"AUTH", s.password}, [this](Result<RedisReply> r) {
      if (!r) drop("sentinel AUTH: " + r.error().message());
    });
  }
  send({"SENTINEL", "get-master-addr-by-name", s.master}, [this](Result<RedisReply> r) {
    const RedisSentinels& s = *options_.url.sentinels;
    if (!r) return drop("sentinel: " + r.error().message());
    RedisAddress named;
    if (r->elements.size() == 2) {
      named.host = r->elements[0].text;
      auto [end, ec] = std::from_chars(r->elements[1].text.data(),
                                       r->elements[1].text.data() + r->elements[1].text.size(),
                                       named.port);
      if (ec != std::errc() || named.port == 0) named.host.clear();
    }
    if (named.host.empty()) return drop("sentinel knows no master named " + s.master);
    master_ = std::move(named);
    masterNamed_ = true;
    sentinelsFailed_ = 0;
    sentinelErrors_.clear();
    drop("asked");
  });
}

void RedisClient::becomeReady() {
  if (ready_ || !context_ || !dropReason_.empty()) return;
  connectTimer_.cancel();
  ready_ = true;
  attempts_ = 0;
  ++stats_.connects;
  if (options_.url.sentinels) {
    logEvent("redis_connected", {{"link", options_.name},
                                 {"redis", options_.url.describe()},
                                 {"address", master_.describe()}});
  } else {
    logEvent("redis_connected", {{"link", options_.name}, {"redis", options_.url.describe()}});
  }
  if (onReadyChange_) onReadyChange_(true);
}

void RedisClient::lost(std::string why) {
  bool wasReady = ready_;
  ready_ = false;
  connected_ = false;
  dropReason_.clear();
  inFlight_.clear();
  confirmationsOwed_ = 0;
  checkSent_.reset();
  ++stats_.failures;
  if (const auto& s = options_.url.sentinels; s && stage_ == Stage::sentinel) {
    if (!sentinelErrors_.empty()) sentinelErrors_ += "; ";
    sentinelErrors_ += "sentinel " + s->addresses[sentinel_ % s->addresses.size()].describe() +
                       ": " + why;
    ++sentinel_;
    // The next sentinel is asked at once; the pause comes after a round
    // in which none answered, and its reason is what each of them said.
    if (++sentinelsFailed_ % s->addresses.size() != 0) {
      lastError_ = sentinelErrors_;
      asio::post(ioc_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock() && !context_) connect();
      });
      return;
    }
    why = std::move(sentinelErrors_);
    sentinelErrors_.clear();
  } else if (options_.url.sentinels) {
    // The master named was gone or no master: the sentinel that named it
    // may be the one behind (cut off from the others), so the next attempt
    // asks the next one.
    ++sentinel_;
  }
  lastError_ = why;
  if (wasReady) {
    logEvent("redis_disconnected",
             {{"link", options_.name}, {"redis", options_.url.describe()}, {"reason", why}});
    if (onReadyChange_) onReadyChange_(false);
  } else if (attempts_ == 0 || attempts_ % 10 == 0) {
    logEvent("redis_unreachable", {{"link", options_.name},
                                   {"redis", options_.url.describe()},
                                   {"reason", why},
                                   {"attempts", std::to_string(attempts_ + 1)}});
  }
  reconnectLater();
}

void RedisClient::reconnectLater() {
  auto pause = options_.backoffMin * (1u << std::min(attempts_, 16u));
  if (pause > options_.backoffMax) pause = options_.backoffMax;
  ++attempts_;
  retryTimer_.expires_after(pause);
  retryTimer_.async_wait([this](error_code ec) {
    if (ec || context_) return;
    connect();
  });
}

void RedisClient::drop(const std::string& why) {
  if (!context_) return;
  if (!connected_) {
    redisAsyncContext* stale = context_;
    context_ = nullptr;
    stale->data = nullptr;
    redisAsyncFree(stale);
    return lost(why);
  }
  if (dropReason_.empty()) dropReason_ = why;
  // Replies still owed fail with "connection lost"; onDisconnect follows,
  // at once or, inside a hiredis callback, when that callback returns.
  redisAsyncFree(context_);
}

void RedisClient::tick() {
  tickTimer_.expires_after(options_.pingInterval);
  tickTimer_.async_wait([this](error_code ec) {
    if (ec) return;
    if (ready_ && channels_.empty()) {
      // Silent since the oldest owed command was sent, or since the last
      // reply: a Redis that answers, however far behind, is not stalled.
      if (!inFlight_.empty() &&
          steady_clock::now() - std::max(inFlight_.front(), lastReply_) > options_.replyTimeout) {
        drop("no reply within " + std::to_string(options_.replyTimeout.count()) + " ms");
      } else if (inFlight_.empty()) {
        send({"PING"}, [](Result<RedisReply>) {});
      }
    } else if (ready_) {
      checkSubscriptions();
    }
    tick();
  });
}

// A subscribed connection is silent while no message comes: a Redis
// stopped (SIGSTOP) or cut off behind a connection that stays up would go
// unnoticed. Its check is the confirmation of a repeated SUBSCRIBE, or any
// message meanwhile.
void RedisClient::checkSubscriptions() {
  auto now = steady_clock::now();
  if (!checkSent_) {
    checkSent_ = now;
    return subscribeAll();
  }
  if (now - std::max(*checkSent_, lastReply_) > options_.replyTimeout) {
    drop("no reply within " + std::to_string(options_.replyTimeout.count()) + " ms");
  }
}

// "NAME OLD-IP OLD-PORT NEW-IP NEW-PORT", from any sentinel that took part.
void RedisClient::switchMaster(std::string_view announcement) {
  std::vector<std::string_view> words;
  while (!announcement.empty()) {
    auto blank = announcement.find(' ');
    words.push_back(announcement.substr(0, blank));
    if (blank == std::string_view::npos) break;
    announcement = announcement.substr(blank + 1);
  }
  if (words.size() != 5 || words[0] != options_.url.sentinels->master) return;
  RedisAddress now{std::string(words[3]), 0};
  auto [end, ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), now.port);
  if (ec != std::errc() || now.port == 0) return;
  // Each sentinel says it once: only the first finds the client elsewhere.
  if (context_ && (stage_ == Stage::sentinel || master_ == now)) return;
  logEvent("redis_switch_master", {{"link", options_.name},
                                   {"master", options_.url.sentinels->master},
                                   {"address", now.describe()}});
  attempts_ = 0;  // the pause before asking the sentinels again is the shortest
  if (context_) return drop("the sentinels moved the master to " + now.describe());
  // Waiting out the pause after failed attempts: try the new master now.
  retryTimer_.cancel();
  master_ = std::move(now);
  masterNamed_ = true;
  connect();
}

void RedisClient::command(std::vector<std::string> args, RedisReplyHandler done) {
  if (!ready_ || !context_) {
    ++stats_.errorReplies;
    asio::post(ioc_, [alive = std::weak_ptr<bool>(alive_), done = std::move(done),
                      why = "redis not connected: " + lastError_] {
      if (alive.lock()) done(std::unexpected(Error(why)));
    });
    return;
  }
  send(std::move(args), std::move(done));
}

void RedisClient::send(std::vector<std::string> args, RedisReplyHandler done) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* pending = new Pending{std::move(done)};
  if (redisAsyncCommandArgv(context_, &RedisClient::onReply, pending, static_cast<int>(argv.size()),
                            argv.data(), lens.data()) != REDIS_OK) {
    // The connection is being closed.
    ++stats_.errorReplies;
    asio::post(ioc_, [alive = std::weak_ptr<bool>(alive_), done = std::move(pending->done)] {
      if (alive.lock()) done(std::unexpected(Error("redis connection closing")));
    });
    delete pending;
    return;
  }
  inFlight_.push_back(steady_clock::now());
}

void RedisClient::onReply(redisAsyncContext* ac, void* reply, void* privdata) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(privdata));
  auto* self = static_cast<RedisClient*>(ac->data);
  if (!self) return;
  if (!self->inFlight_.empty()) self->inFlight_.pop_front();
  self->lastReply_ = steady_clock::now();
  auto* r = static_cast<redisReply*>(reply);
  if (!r) {
    ++self->stats_.errorReplies;
    return pending->done(std::unexpected(Error("redis connection lost")));
  }
  if (r->type == REDIS_REPLY_ERROR) {
    ++self->stats_.errorReplies;
    std::string text(r->str, r->len);
    // A master made a replica by a failover keeps its connections: the
    // next attempt finds the new master, through the sentinels or behind
    // the same address.
    if (text.starts_with("READONLY")) {
      self->drop("READONLY: " + self->master_.describe() + " is a replica now");
    }
    return pending->done(std::unexpected(Error("redis: " + text)));
  }
  pending->done(copyReply(r));
}

// Replies on a subscribed connection: ["subscribe", channel, n] for each
// channel of each SUBSCRIBE, ["message", channel, text] for each message.
// A null reply means the connection is gone.
void RedisClient::onMessage(redisAsyncContext* ac, void* reply, void*) {
  auto* self = static_cast<RedisClient*>(ac->data);
  auto* r = static_cast<redisReply*>(reply);
  if (!r || !self || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
  self->lastReply_ = steady_clock::now();
  std::string_view kind(r->element[0]->str ? r->element[0]->str : "", r->element[0]->len);
  if (kind == "subscribe") {
    if (self->confirmationsOwed_ > 0 && --self->confirmationsOwed_ == 0) {
      self->checkSent_.reset();
      self->becomeReady();
    }
    return;
  }
  if (kind != "message" || r->element[1]->type != REDIS_REPLY_STRING ||
      r->element[2]->type != REDIS_REPLY_STRING) {
    return;
  }
  auto it = self->channels_.find(std::string(r->element[1]->str, r->element[1]->len));
  if (it != self->channels_.end()) it->second(std::string_view(r->element[2]->str, r->element[2]->len));
}

void RedisClient::subscribe(std::string channel, std::function<void(std::string_view)> onMessage) {
  channels_[std::move(channel)] = std::move(onMessage);
}
