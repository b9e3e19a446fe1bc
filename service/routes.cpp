#include "routes.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "event_log.h"
#include "hub.h"
#include "page.h"
#include "refusal_log.h"
#include "token.h"

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

Response page(const Request& req, http::status status, const PageFile& file) {
  Response res = plainResponse(req, status, std::string(file.body));
  res.set(http::field::content_type, file.contentType);
  return res;
}

Answer closing(Response res) { return Answer{std::move(res), /*close=*/true}; }

// HEAD is turned away before openSession(): it would open a session whose id never reaches the
// client, as seal() empties the body of a HEAD answer. Allow therefore names GET alone, unlike in
// route().
Answer issueToken(const Request& req, Hub& hub, std::string_view address) {
  if (req.method() == http::verb::head) {
    auto res = plainResponse(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET");
    return {std::move(res)};
  }
  return tokenAnswer(req, hub.openSession(std::string(address)));
}

Routed presenterUpgrade(const Request& req, Hub& hub) {
  std::string token = bearerToken(req[http::field::authorization]);
  if (auto refusal = hub.reservePresenter(token)) return presenterRefusal(req, *refusal);
  return Upgrade{Role::presenter, std::move(token)};
}

// The session is checked before the origin, so a dead token gets 404 whatever its Origin is, and
// 403 is given for live sessions only. The token is moved out last because both refusals still
// hash it for the log.
Routed phoneUpgrade(const Request& req, Hub& hub, RefusalLog& refusals, std::string token,
                    std::string_view address) {
  if (!hub.sessionLive(token)) {
    refusals.refuse(Refusal::unknownSession, "phone_refused",
           {{"reason", "unknown_session"}, {"session", tokenHash(token)}, {"peer", address}});
    return closing(plainResponse(req, http::status::not_found, "unknown or expired session\n"));
  }
  if (!sameOrigin(req)) {
    refusals.refuse(Refusal::badOrigin, "phone_refused",
           {{"reason", "bad_origin"}, {"session", tokenHash(token)}, {"peer", address}});
    return closing(plainResponse(req, http::status::forbidden, "cross-origin request refused\n"));
  }
  return Upgrade{Role::phone, std::move(token)};
}

}  // namespace

std::string_view roleName(Role r) { return r == Role::presenter ? "presenter" : "phone"; }

Response plainResponse(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "clicker-service");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

Answer tokenAnswer(const Request& req, const std::expected<std::string, Refusal>& token) {
  if (token) {
    auto res = plainResponse(req, http::status::ok, nlohmann::json{{"id", *token}}.dump());
    res.set(http::field::content_type, "application/json");
    return {std::move(res)};
  }
  // The two 429 cases share Retry-After and differ in their text; a refusal not listed here ends
  // as 500.
  switch (token.error()) {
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
    case Refusal::storeUnavailable:
      return storeUnavailable(req);
    default:
      return {plainResponse(req, http::status::internal_server_error, "internal error\n")};
  }
}

Answer presenterRefusal(const Request& req, Refusal why) {
  if (why == Refusal::storeUnavailable) return storeUnavailable(req);
  if (why == Refusal::serviceStopping) return serviceStopping(req);
  if (why == Refusal::presenterTaken) {
    return {plainResponse(req, http::status::conflict, "the session already has a presenter\n"),
            /*close=*/true};
  }
  // Any refusal not singled out above is treated as a bad token. HTTP requires a 401 to carry
  // WWW-Authenticate.
  auto res = plainResponse(req, http::status::unauthorized, "unknown or expired token\n");
  res.set(http::field::www_authenticate, "Bearer");
  return {std::move(res), /*close=*/true};
}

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

Routed route(const Request& req, Hub& hub, RefusalLog& refusals, std::string_view address) {
  // Both are views into `req`, so no copy is made. For "/ws?v=1" the path is "/ws"; without a "?"
  // find() gives npos and substr() takes the whole target.
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));

  // is_upgrade() wants an HTTP/1.1 GET with the upgrade headers, so a plain GET of /ws falls
  // through to the 404 at the end.
  if (boost::beast::websocket::is_upgrade(req)) {
    if (path == "/ws") return presenterUpgrade(req, hub);
    if (auto token = slideToken(path, "/ws")) {
      return phoneUpgrade(req, hub, refusals, std::move(*token), address);
    }
    return closing(plainResponse(req, http::status::not_found, "not found\n"));
  }
  bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    refusals.refuse(Refusal::badRequest, "request_refused",
                    {{"reason", "method_not_allowed"}, {"peer", address}});
    auto res = plainResponse(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return Answer{std::move(res)};
  }
  if (path == "/token") return issueToken(req, hub, address);
  if (path == "/healthz") return Answer{plainResponse(req, http::status::ok, "ok\n")};
  if (path == "/") return Answer{page(req, http::status::ok, frontPage())};
  if (path == "/metrics") {
    auto res = plainResponse(req, http::status::ok, refusals.metrics().render(hub.gauges()));
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    return Answer{std::move(res)};
  }
  if (const PageFile* file = staticFile(path)) {
    return Answer{page(req, http::status::ok, *file)};
  }
  // With an empty suffix a further slash rules the token out, so a plain GET of /slide/TOKEN/ws
  // ends in the text 404 below and not in the 404 page.
  if (auto token = slideToken(path, "")) {
    if (hub.sessionLive(*token)) {
      // HEAD sends no page, so it is not logged as one served.
      if (!head) logEvent("page_served", {{"session", tokenHash(*token)}, {"peer", address}});
      return Answer{page(req, http::status::ok, phonePage())};
    }
    refusals.refuse(Refusal::unknownSession, "page_refused",
           {{"reason", "unknown_session"}, {"session", tokenHash(*token)}, {"peer", address}});
    return Answer{page(req, http::status::not_found, notFoundPage())};
  }
  return Answer{plainResponse(req, http::status::not_found, "not found\n")};
}

Answer refuseUnreadable(Unreadable why, const Request& partial, RefusalLog& refusals,
                        std::string_view address) {
  switch (why) {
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
  return key.size() == 24 && key.substr(0, 22).find_first_not_of(digits) == std::string_view::npos &&
         key.substr(22) == "==";
}

// The order counts: prepare_payload() derives Content-Length from the body, so the body of a HEAD
// answer is emptied only afterwards. HEAD /healthz thus announces length 3, for "ok\n", and sends
// no body. A body changed after seal() would no longer match its length.
void seal(Response& res, const Request& req, bool close) {
  res.set(http::field::cache_control, "no-store");
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(!close && req.keep_alive());
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays
}

std::string bearerToken(std::string_view header) {
  constexpr std::string_view scheme = "Bearer";
  // The size test comes first because it keeps the index in range: "Bearer" alone has 6 characters
  // and yields "" before header[6] is read. "Bearerabc" fails on the missing space.
  if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme) ||
      header[scheme.size()] != ' ') {
    return "";
  }
  header.remove_prefix(scheme.size());
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  return std::string(header);
}

std::optional<std::string> slideToken(std::string_view path, std::string_view suffix) {
  constexpr std::string_view prefix = "/slide/";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  // Prefix and suffix may have matched the same slash: "/slide/ws" with "/ws" passes both tests
  // above but leaves "ws", 2 characters against 3, and remove_suffix() must not take more than
  // there is.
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
