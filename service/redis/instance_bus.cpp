/*
 * Sorts what arrives on one subscription into pings, which serve the self-check, and messages for
 * onMessage_. The constructor subscribes before start connects, as RedisClient requires. From then
 * on check runs once per interval and keeps at most one ping outstanding, which the subscription's
 * handler clears.
 */
#include "instance_bus.h"

#include "redis_session_store.h"

namespace {
// Pings are told apart from the engine's messages, which are JSON objects.
constexpr std::string_view kPing = "ping ";
}  // namespace

InstanceBus::InstanceBus(boost::asio::io_context& ioc, RedisClientOptions listen,
                         RedisClient& publisher, std::string instance,
                         std::function<void(std::string_view)> onMessage)
    : listener_(ioc, listen),
      publisher_(publisher),
      instance_(std::move(instance)),
      onMessage_(std::move(onMessage)),
      interval_(listen.pingInterval),
      timeout_(listen.replyTimeout),
      timer_(ioc) {
  listener_.subscribe(instanceChannel(instance_), [this](std::string_view message) {
    // Any ping clears the mark; its number is not compared.
    if (message.starts_with(kPing)) {
      pingOutstanding_.reset();
      return;
    }
    onMessage_(message);
  });
}

void InstanceBus::start() {
  listener_.start();
  check();
}

void InstanceBus::publish(const std::string& instance, const std::string& message,
                          std::function<void(Result<long long>)> done) {
  publisher_.command({"PUBLISH", instanceChannel(instance), message},
                     [done = std::move(done)](Result<RedisReply> r) {
                       if (!r) return done(std::unexpected(r.error()));
                       done(r->integer);
                     });
}

void InstanceBus::check() {
  timer_.expires_after(interval_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    auto now = std::chrono::steady_clock::now();
    // No ping can make the round trip now, so the old one is forgotten rather than counted against
    // the next connection.
    if (!listener_.ready() || !publisher_.ready()) {
      pingOutstanding_.reset();
    } else if (pingOutstanding_) {
      // Tested only when the timer fires, so a lost ping is noticed up to about an interval after
      // the timeout.
      if (now - *pingOutstanding_ > timeout_) {
        pingOutstanding_.reset();
        listener_.drop("own ping not heard within " + std::to_string(timeout_.count()) + " ms");
      }
    } else {
      // The result is ignored: a ping that fails to publish stays outstanding and runs into the
      // timeout.
      pingOutstanding_ = now;
      publish(instance_, std::string(kPing) + std::to_string(++pingsSent_),
              [](Result<long long>) {});
    }
    check();
  });
}
