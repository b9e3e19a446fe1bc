/*
 * Picks out the requests that depend on the hub's sessions and answers them through `done`, which
 * may run after routeShared has returned. The callbacks therefore copy the request, token and
 * address, but hold the refusal log by reference, so it must outlive every pending answer. A true
 * return means `done` has been called or handed on; on false it is untouched, and the caller still
 * has to answer. Tokens go into the log entries only as hashes.
 */
#include "shared_routes.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "event_log.h"
#include "page.h"
#include "redis_hub.h"
#include "refusal_log.h"
#include "token.h"

namespace http = boost::beast::http;

namespace {

void issueToken(const Request& req, RedisHub& hub, const std::string& address,
                std::function<void(Routed&&)> done) {
  hub.openSession(address, [req, done](const RedisHub::Opened& token) {
    done(tokenAnswer(req, token));
  });
}

void presenterUpgrade(const Request& req, RedisHub& hub, std::function<void(Routed&&)> done) {
  std::string token = bearerToken(req[http::field::authorization]);
  // An empty optional means the place was granted; only then does the connection become a
  // presenter's.
  hub.joinPresenter(token, [req, token, done](std::optional<Refusal> refusal) {
    if (!refusal) return done(Upgrade{Role::presenter, token});
    done(presenterRefusal(req, *refusal));
  });
}

void phoneUpgrade(const Request& req, RedisHub& hub, RefusalLog& refusals, const std::string& token,
                  const std::string& address, std::function<void(Routed&&)> done) {
  // The checks that need no lookup come first, so a cross-origin request or a stopping hub is
  // answered at once, without asking for the session.
  if (!sameOrigin(req)) {
    refusals.refuse(Refusal::badOrigin, "phone_refused",
           {{"reason", "bad_origin"}, {"session", tokenHash(token)}, {"peer", address}});
    return done(Answer{plainResponse(req, http::status::forbidden, "cross-origin request refused\n"), true});
  }
  if (hub.stopping()) {
    refusals.refuse(Refusal::serviceStopping, "phone_refused",
           {{"reason", "service_stopping"}, {"session", tokenHash(token)}, {"peer", address}});
    return done(serviceStopping(req));
  }
  hub.sessionLive(token, [req, token, address, &refusals, done](std::expected<bool, Refusal> live) {
    // `live` has two layers: no value means the lookup itself failed, which is answered as
    // unavailable and not counted as an unknown session; a value of false means the session is not
    // live.
    if (!live) return done(storeUnavailable(req));
    if (!*live) {
      refusals.refuse(Refusal::unknownSession, "phone_refused",
             {{"reason", "unknown_session"}, {"session", tokenHash(token)}, {"peer", address}});
      return done(Answer{plainResponse(req, http::status::not_found, "unknown or expired session\n"), true});
    }
    done(Upgrade{Role::phone, token});
  });
}

void phonePageFor(const Request& req, RedisHub& hub, RefusalLog& refusals, const std::string& token,
                  const std::string& address, std::function<void(Routed&&)> done) {
  hub.sessionLive(token, [req, token, address, &refusals, done](std::expected<bool, Refusal> live) {
    if (!live) return done(storeUnavailable(req));
    const PageFile& file = *live ? phonePage() : notFoundPage();
    if (*live) {
      // A HEAD gets the same status but is not logged as a page served; a refusal is recorded for
      // either method.
      if (req.method() != http::verb::head) {
        logEvent("page_served", {{"session", tokenHash(token)}, {"peer", address}});
      }
    } else {
      refusals.refuse(Refusal::unknownSession, "page_refused",
             {{"reason", "unknown_session"}, {"session", tokenHash(token)}, {"peer", address}});
    }
    done(Answer{fileResponse(req, *live ? http::status::ok : http::status::not_found, file)});
  });
}

}  // namespace

bool routeShared(const Request& req, RedisHub& hub, RefusalLog& refusals, const std::string& address,
                 std::function<void(Routed&&)> done) {
  std::string_view target = req.target();
  // The query is dropped before matching, so "/token?x=1" is matched as "/token"; without a "?"
  // the whole target is kept.
  std::string_view path = target.substr(0, target.find('?'));
  // Upgrades are settled first, because they arrive as GET requests and would otherwise reach the
  // page routes below.
  if (boost::beast::websocket::is_upgrade(req)) {
    if (path == "/ws") {
      presenterUpgrade(req, hub, std::move(done));
      return true;
    }
    if (auto token = slideToken(path, "/ws")) {
      phoneUpgrade(req, hub, refusals, *token, address, std::move(done));
      return true;
    }
    return false;
  }
  // Only GET issues a token, so a HEAD on this path opens no session.
  if (req.method() == http::verb::get && path == "/token") {
    issueToken(req, hub, address, std::move(done));
    return true;
  }
  bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) return false;
  if (path == "/metrics") {
    auto res = plainResponse(req, http::status::ok, refusals.metrics().render(hub.gauges()) + hub.renderMetrics());
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    done(Answer{std::move(res)});
    return true;
  }
  // Static files are ruled out before the path is read as a token, so a file's name is never
  // looked up as a session.
  if (staticFile(path)) return false;
  if (auto token = slideToken(path, "")) {
    phonePageFor(req, hub, refusals, *token, address, std::move(done));
    return true;
  }
  return false;
}
