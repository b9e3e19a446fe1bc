#include "redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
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
  if (context_) {
    context_->data = nullptr;  // the callbacks that follow only free their data
    redisAsyncFree(context_);
    context_ = nullptr;
  }
}

void RedisClient::start() {
  if (started_) return;
  started_ = true;
  connect();
  tick();
}

void RedisClient::connect() {
  redisAsyncContext* ac = redisAsyncConnect(options_.url.host.c_str(), options_.url.port);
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
  std::string why = !self->dropReason_.empty() ? self->dropReason_
                    : status == REDIS_OK      ? std::string("closed")
                                              : std::string(ac->errstr);
  self->lost(why);
}

// AUTH and SELECT go first; the connection is ready when the last of them
// (or PING) has answered, or for pub/sub when every SUBSCRIBE has.
void RedisClient::handshake() {
  auto failed = [this](const char* what) {
    return [this, what](Result<RedisReply> r) {
      if (!r) drop(std::string(what) + ": " + r.error().message());
    };
  };
  if (!options_.url.password.empty()) send({"AUTH", options_.url.password}, failed("AUTH"));
  if (options_.url.db != 0) send({"SELECT", std::to_string(options_.url.db)}, failed("SELECT"));
  if (channels_.empty()) {
    send({"PING"}, [this](Result<RedisReply> r) {
      // An error here is LOADING after a restart, or NOAUTH without a password.
      if (!r) return drop("PING: " + r.error().message());
      becomeReady();
    });
    return;
  }
  for (const auto& [channel, handler] : channels_) {
    const char* argv[] = {"SUBSCRIBE", channel.c_str()};
    std::size_t lens[] = {9, channel.size()};
    auto* name = new std::string(channel);
    if (redisAsyncCommandArgv(context_, &RedisClient::onMessage, name, 2, argv, lens) != REDIS_OK) {
      delete name;
      drop("SUBSCRIBE failed");
      return;
    }
  }
}

void RedisClient::becomeReady() {
  if (ready_ || !context_) return;
  connectTimer_.cancel();
  ready_ = true;
  attempts_ = 0;
  ++stats_.connects;
  logEvent("redis_connected", {{"link", options_.name}, {"redis", options_.url.describe()}});
  if (onReadyChange_) onReadyChange_(true);
}

void RedisClient::lost(std::string why) {
  bool wasReady = ready_;
  ready_ = false;
  connected_ = false;
  dropReason_.clear();
  inFlight_.clear();
  ++stats_.failures;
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
    }
    tick();
  });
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
    return pending->done(std::unexpected(Error("redis: " + std::string(r->str, r->len))));
  }
  pending->done(copyReply(r));
}

// Replies on a subscribed connection: ["subscribe", channel, n] once, then
// ["message", channel, text] for each message. A null reply means the
// connection is gone, and the callback data with it.
void RedisClient::onMessage(redisAsyncContext* ac, void* reply, void* privdata) {
  auto* channel = static_cast<std::string*>(privdata);
  auto* self = static_cast<RedisClient*>(ac->data);
  auto* r = static_cast<redisReply*>(reply);
  if (!r) {
    delete channel;
    return;
  }
  if (!self || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
  std::string_view kind(r->element[0]->str ? r->element[0]->str : "", r->element[0]->len);
  if (kind == "subscribe") {
    // Ready once all channels are confirmed: the count in the reply says how many.
    if (r->element[2]->type == REDIS_REPLY_INTEGER &&
        static_cast<std::size_t>(r->element[2]->integer) == self->channels_.size()) {
      self->becomeReady();
    }
    return;
  }
  if (kind != "message" || r->element[2]->type != REDIS_REPLY_STRING) return;
  auto it = self->channels_.find(*channel);
  if (it != self->channels_.end()) it->second(std::string_view(r->element[2]->str, r->element[2]->len));
}

void RedisClient::subscribe(std::string channel, std::function<void(std::string_view)> onMessage) {
  channels_[std::move(channel)] = std::move(onMessage);
}
