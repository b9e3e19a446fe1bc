/*
 * Turns a parsed request into an Answer or an Upgrade and hands it to a callback. route() drops
 * the query, parts WebSocket upgrades from plain requests and picks a helper by path; helpers that
 * ask the session engine finish in its callback, while the others call `done` before they return.
 * The engine's callbacks hold copies of the request, token and address, since they may run after
 * route() has returned, but the refusal log by reference, so it must outlive them. A response made
 * here has neither its length nor the common headers until seal() has completed it, which must be
 * the last step before sending.
 */
#include "routes.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "event_log.h"
#include "negotiation.h"
#include "page.h"
#include "refusal_log.h"
#include "session_engine.h"
#include "token.h"

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

Answer closing(Response res) { return Answer{std::move(res), /*close=*/true}; }

using Done = std::function<void(Routed&&)>;

void issueToken(const Request& req, SessionEngine& engine, RefusalLog& refusals,
                std::string_view address, Done done) {
  // route() lets HEAD through, but here it would open a session whose id the client never sees, as
  // seal() drops the body. So this path allows GET alone.
  if (req.method() == http::verb::head) {
    auto res = plainResponse(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET");
    return done(Answer{std::move(res)});
  }
  // Asked before openSession(), so that no new session starts on an instance that is about to go.
  if (engine.stopping()) {
    refusals.refuse(Refusal::serviceStopping, "token_refused",
                    {{"reason", "service_stopping"}, {"peer", address}});
    return done(serviceStopping(req));
  }
  // The callback may run later, so it owns a copy of the request, from which the answer takes its
  // HTTP version.
  engine.openSession(std::string(address), [req, done = std::move(done)](SessionEngine::Opened token) {
    done(tokenAnswer(req, token));
  });
}

void presenterUpgrade(const Request& req, SessionEngine& engine, RefusalLog& refusals,
                      std::string_view address, Done done) {
  // A missing header or another scheme gives an empty token. It is not turned away here: the
  // engine refuses it like any unknown token, and the client gets the 401 of presenterRefusal().
  std::string token = bearerToken(req[http::field::authorization]);
  if (engine.stopping()) {
    // Logs carry the hash of a token, as the token itself would admit its reader to the session.
    // "-" stands for no token, which would otherwise be logged as the hash of an empty string.
    refusals.refuse(Refusal::serviceStopping, "presenter_refused",
           {{"reason", "service_stopping"}, {"session", token.empty() ? "-" : tokenHash(token)},
            {"peer", address}});
    return done(serviceStopping(req));
  }
  // Success means that the presenter's place is already taken when the Upgrade is handed on, so a
  // second request with the same token is refused even before the first WebSocket is accepted.
  engine.reservePresenter(token, [req, token, done = std::move(done)](std::optional<Refusal> refusal) {
    if (refusal) return done(presenterRefusal(req, *refusal));
    done(Upgrade{Role::presenter, token});
  });
}

void phoneUpgrade(const Request& req, SessionEngine& engine, RefusalLog& refusals, std::string token,
                  std::string_view address, Done done) {
  // Browsers let a page of any site open a WebSocket to any host, so the Origin must be compared
  // here. A request without an Origin is refused too. This comes first, as it needs no answer from
  // the engine.
  if (!sameOrigin(req)) {
    refusals.refuse(Refusal::badOrigin, "phone_refused",
           {{"reason", "bad_origin"}, {"session", tokenHash(token)}, {"peer", address}});
    return done(closing(plainResponse(req, http::status::forbidden, "cross-origin request refused\n")));
  }
  if (engine.stopping()) {
    refusals.refuse(Refusal::serviceStopping, "phone_refused",
           {{"reason", "service_stopping"}, {"session", tokenHash(token)}, {"peer", address}});
    return done(serviceStopping(req));
  }
  // `address` is a view that may not outlast this call, hence the string made for the callback.
  engine.sessionLive(token, [req, token, address = std::string(address), &refusals,
                             done = std::move(done)](std::expected<bool, Refusal> live) {
    // Two levels of answer: no value means that the question could not be answered (503, try
    // again), while a value of false means that the session does not exist (404).
    if (!live) return done(storeUnavailable(req));
    if (!*live) {
      refusals.refuse(Refusal::unknownSession, "phone_refused",
             {{"reason", "unknown_session"}, {"session", tokenHash(token)}, {"peer", address}});
      return done(closing(plainResponse(req, http::status::not_found, "unknown or expired session\n")));
    }
    // Nothing is reserved for a phone, unlike for a presenter: the session was live when asked,
    // and no more is promised.
    done(Upgrade{Role::phone, token});
  });
}

void slidePage(const Request& req, SessionEngine& engine, RefusalLog& refusals, std::string token,
               std::string_view address, Done done) {
  engine.sessionLive(token, [req, token, address = std::string(address), &refusals,
                             done = std::move(done)](std::expected<bool, Refusal> live) {
    if (!live) return done(storeUnavailable(req));
    if (*live) {
      // A HEAD gets the same headers but no page, so it is not logged as a page served.
      if (req.method() != http::verb::head) {
        logEvent("page_served", {{"session", tokenHash(token)}, {"peer", address}});
      }
      return done(Answer{fileResponse(req, http::status::ok, phonePage())});
    }
    refusals.refuse(Refusal::unknownSession, "page_refused",
           {{"reason", "unknown_session"}, {"session", tokenHash(token)}, {"peer", address}});
    // A person sees this answer, so it is an HTML page and not plain text. The 404 also keeps
    // fileResponse() from ever making it a 304.
    done(Answer{fileResponse(req, http::status::not_found, notFoundPage())});
  });
}

}  // namespace

std::string_view roleName(Role r) { return r == Role::presenter ? "presenter" : "phone"; }

// The base of the other answers: callers replace Content-Type or add headers with set(), which
// overwrites. The version repeats the request's, so an HTTP/1.0 client is answered in 1.0.
Response plainResponse(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "clicker-service");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

Response fileResponse(const Request& req, http::status status, const PageFile& file) {
  bool gzip = !file.gzipBody.empty() && acceptsGzip(req[http::field::accept_encoding]);
  Response res = plainResponse(req, status, "");
  // Set whenever a compressed form exists, even if the plain one is sent. Otherwise a cache could
  // keep one form and hand it to a client that asked for the other.
  if (!file.gzipBody.empty()) res.set(http::field::vary, "Accept-Encoding");
  if (!file.etag.empty()) {
    res.set(http::field::cache_control, "no-cache");
    // Each form has its own tag, since a strong entity tag names the exact bytes sent.
    res.set(http::field::etag, gzip ? file.gzipEtag : file.etag);
    std::string_view ifNoneMatch = req[http::field::if_none_match];
    // Either tag will do: both forms hold the same content, so a browser that kept the compressed
    // one is up to date even if it now asks for the plain one. Only a 200 may turn into a 304.
    if (status == http::status::ok && !ifNoneMatch.empty() &&
        (noneMatch(ifNoneMatch, file.etag) ||
         (!file.gzipEtag.empty() && noneMatch(ifNoneMatch, file.gzipEtag)))) {
      res.result(http::status::not_modified);
      // plainResponse() has set a type for a body that a 304 does not have. The tag, Cache-Control
      // and Vary stay.
      res.erase(http::field::content_type);
      return res;
    }
  }
  res.set(http::field::content_type, file.contentType);
  if (gzip) res.set(http::field::content_encoding, "gzip");
  // The body is filled in for HEAD as well, because seal() takes Content-Length from it before
  // clearing it.
  res.body() = std::string(gzip ? file.gzipBody : file.body);
  return res;
}

Answer tokenAnswer(const Request& req, const std::expected<std::string, Refusal>& token) {
  if (token) {
    auto res = plainResponse(req, http::status::ok, nlohmann::json{{"id", *token}}.dump());
    res.set(http::field::content_type, "application/json");
    return {std::move(res)};
  }
  switch (token.error()) {
    // Both are 429 and differ only in their text; the client is asked to wait a minute.
    case Refusal::waitingCap:
    case Refusal::tokenRateLimited: {
      auto res = plainResponse(req, http::status::too_many_requests,
                               token.error() == Refusal::waitingCap ? "too many sessions waiting\n"
                                                                    : "too many token requests\n");
      res.set(http::field::retry_after, "60");
      return {std::move(res)};
    }
    case Refusal::sessionCap:
      return {plainResponse(req, http::status::service_unavailable, "too many sessions\n")};
    // The only refusal in this switch that also closes the connection.
    case Refusal::storeUnavailable:
      return storeUnavailable(req);
    default:
      return {plainResponse(req, http::status::internal_server_error, "internal error\n")};
  }
}

Answer presenterRefusal(const Request& req, Refusal why) {
  if (why == Refusal::storeUnavailable) return storeUnavailable(req);
  if (why == Refusal::serviceStopping) return serviceStopping(req);
  if (why == Refusal::sessionCap) {
    return {plainResponse(req, http::status::service_unavailable, "too many sessions\n"), /*close=*/true};
  }
  if (why == Refusal::presenterTaken) {
    return {plainResponse(req, http::status::conflict, "the session already has a presenter\n"),
            /*close=*/true};
  }
  // Whatever is not named above ends here, so a new kind of refusal from the engine would be
  // reported as a bad token until it gets a branch of its own.
  auto res = plainResponse(req, http::status::unauthorized, "unknown or expired token\n");
  // HTTP requires this header with a 401.
  res.set(http::field::www_authenticate, "Bearer");
  return {std::move(res), /*close=*/true};
}

// Closing matters here: the next try then needs a new connection, which may reach another
// instance.
Answer serviceStopping(const Request& req) {
  auto res = plainResponse(req, http::status::service_unavailable, "service stopping\n");
  res.set(http::field::retry_after, "1");
  return {std::move(res), /*close=*/true};
}

Answer storeUnavailable(const Request& req) {
  auto res = plainResponse(req, http::status::service_unavailable, "session store unavailable\n");
  res.set(http::field::retry_after, "5");
  return {std::move(res), /*close=*/true};
}

void route(const Request& req, SessionEngine& engine, RefusalLog& refusals, std::string_view address,
           std::function<void(Routed&&)> done) {
  std::string_view target = req.target();
  // Without a "?" find() gives npos and substr() keeps the whole target; "/healthz?x=1" becomes
  // "/healthz". `path` points into `req`, so what outlives this call must be copied, as
  // slideToken() does.
  std::string_view path = target.substr(0, target.find('?'));

  // Upgrades are settled entirely in this block, so one for a path such as "/healthz" gets a
  // closing 404 and never an ordinary answer. is_upgrade() is true only for GET, so the method
  // needs no check before it.
  if (boost::beast::websocket::is_upgrade(req)) {
    if (path == "/ws") return presenterUpgrade(req, engine, refusals, address, std::move(done));
    if (auto token = slideToken(path, "/ws")) {
      return phoneUpgrade(req, engine, refusals, std::move(*token), address, std::move(done));
    }
    return done(closing(plainResponse(req, http::status::not_found, "not found\n")));
  }
  bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    refusals.refuse(Refusal::badRequest, "request_refused",
                    {{"reason", "method_not_allowed"}, {"peer", address}});
    auto res = plainResponse(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return done(Answer{std::move(res)});
  }
  if (path == "/token") return issueToken(req, engine, refusals, address, std::move(done));
  if (path == "/healthz") {
    // A stopping instance says so, so that a load balancer sends no more.
    if (engine.stopping()) return done(serviceStopping(req));
    return done(Answer{plainResponse(req, http::status::ok, "ok\n")});
  }
  if (path == "/") return done(Answer{fileResponse(req, http::status::ok, frontPage())});
  if (path == "/metrics") {
    // The gauges come from the engine and the counters from the refusal log's metrics; the
    // engine's own text is appended to what they render.
    return engine.readMetrics(
        [req, &refusals, done = std::move(done)](Metrics::Gauges gauges, std::string own) {
          auto res = plainResponse(req, http::status::ok, refusals.metrics().render(gauges) + own);
          res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
          done(Answer{std::move(res)});
        });
  }
  if (const PageFile* file = staticFile(path)) {
    return done(Answer{fileResponse(req, http::status::ok, *file)});
  }
  // With an empty suffix the token is all that follows "/slide/", and it may hold no slash. A
  // plain GET of "/slide/abc/ws" therefore falls through to the 404 below.
  if (auto token = slideToken(path, "")) {
    return slidePage(req, engine, refusals, std::move(*token), address, std::move(done));
  }
  done(Answer{plainResponse(req, http::status::not_found, "not found\n")});
}

// The connection closes in each case, since after a request that was not read to its end nobody
// can tell where the next one starts.
Answer refuseUnreadable(Unreadable why, const Request& partial, RefusalLog& refusals,
                        std::string_view address) {
  switch (why) {
    // Logged and counted alike; only the status tells them apart, 431 for the header and 413 for
    // the body.
    case Unreadable::headerTooLarge:
    case Unreadable::bodyTooLarge:
      refusals.refuse(Refusal::requestTooLarge, "request_refused",
                      {{"reason", "too_large"}, {"peer", address}});
      return closing(plainResponse(partial,
                           why == Unreadable::headerTooLarge
                               ? http::status::request_header_fields_too_large
                               : http::status::payload_too_large,
                           "request too large\n"));
    case Unreadable::malformed:
      break;
  }
  refusals.refuse(Refusal::badRequest, "request_refused",
                  {{"reason", "bad_request"}, {"peer", address}});
  return closing(plainResponse(partial, http::status::bad_request, "bad request\n"));
}

std::optional<Answer> refuseBadWebSocketKey(const Request& req, RefusalLog& refusals,
                                            std::string_view address) {
  if (!boost::beast::websocket::is_upgrade(req) ||
      isWebSocketKey(req[http::field::sec_websocket_key])) {
    return std::nullopt;
  }
  refusals.refuse(Refusal::badWebSocketKey, "request_refused",
                  {{"reason", "bad_websocket_key"}, {"peer", address}});
  return closing(plainResponse(req, http::status::bad_request,
                               "Sec-WebSocket-Key is not 16 bytes in base64\n"));
}

bool isWebSocketKey(std::string_view key) {
  // 16 bytes take 22 digits and two of padding. The last digit holds 2
  // bits of the nonce and 4 that should be zero, which are not insisted on:
  // the length is what is asked for.
  constexpr std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The size is checked first, as substr(22) throws on a key shorter than that. The padding must
  // be exactly "==", so 24 characters ending in a single "=" (17 bytes) are refused.
  return key.size() == 24 && key.substr(0, 22).find_first_not_of(digits) == std::string_view::npos &&
         key.substr(22) == "==";
}

void seal(Response& res, const Request& req, bool close) {
  // Only an answer without a policy of its own gets this one; fileResponse() sets "no-cache" for
  // tagged files.
  if (res.find(http::field::cache_control) == res.end()) {
    res.set(http::field::cache_control, "no-store");
  }
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(!close && req.keep_alive());
  // Sets Content-Length from the body, so it must run before the body is cleared for HEAD: "ok\n"
  // leaves a length of 3 and no body.
  res.prepare_payload();
  // A 304's Content-Length would have to be that of the 200 it stands for.
  if (res.result() == http::status::not_modified) res.erase(http::field::content_length);
  if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays
}

std::string bearerToken(std::string_view header) {
  constexpr std::string_view scheme = "Bearer";
  // The header must be longer than the scheme, or there would be no character at index 6 to read.
  // "Bearer" alone fails on its length, "Bearerabc" on the missing space.
  if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme) ||
      header[scheme.size()] != ' ') {
    return "";
  }
  // Spaces around the token are dropped, so "BEARER   abc  " gives "abc" and "Bearer " gives "".
  header.remove_prefix(scheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return std::string(header);
}

std::optional<std::string> slideToken(std::string_view path, std::string_view suffix) {
  constexpr std::string_view prefix = "/slide/";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  // Prefix and suffix may share a slash: "/slide/ws" passes both tests above for "/ws", but "ws"
  // is left, shorter than the suffix, and remove_suffix() must not take more than there is.
  if (path.size() < suffix.size()) return std::nullopt;
  path.remove_suffix(suffix.size());
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

bool sameOrigin(const Request& req) {
  std::string_view origin = req[http::field::origin];
  std::string_view host = req[http::field::host];
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme) && iequals(origin.substr(scheme.size()), host)) return true;
  }
  return false;
}
