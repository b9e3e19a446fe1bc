// What the service answers to each HTTP request, with no I/O: a parsed
// request goes in, and out comes the response to send or the WebSocket to
// accept. The paths are listed in server.h.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "metrics.h"

class RefusalLog;
class SessionEngine;
struct PageFile;

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

enum class Role { presenter, phone };

// "presenter" or "phone", as log lines name the role.
std::string_view roleName(Role r);

// A response to send; `close` ends the connection after it.
struct Answer {
  Response response;
  bool close = false;
};

// A WebSocket to accept for `role` on session `token`: every check has
// passed.
struct Upgrade {
  Role role = Role::presenter;
  std::string token;
};

using Routed = std::variant<Answer, Upgrade>;

// Answers `req` from the client at `address` through `done`: at once, or
// once the engine has answered (Redis). Refusals go to `refusals`. Two
// requests change the sessions: opening one (/token), and a presenter's
// upgrade that passes its checks, which holds the presenter's place for
// the WebSocket that the caller then accepts.
void route(const Request& req, SessionEngine& engine, RefusalLog& refusals, std::string_view address,
           std::function<void(Routed&&)> done);

// Parts of the answers:
// - a plain text answer;
// - /token's: the new session's id, or its refusal (429 with Retry-After,
//   503, or 500);
// - a presenter's upgrade refused: 409 when the session has a presenter,
//   503 as below when the store is out of reach, 401 otherwise (closing);
// - the session store out of reach: 503, to be tried again in 5 s (closing).
Response plainResponse(const Request& req, boost::beast::http::status status, std::string body);
Answer tokenAnswer(const Request& req, const std::expected<std::string, Refusal>& token);
Answer presenterRefusal(const Request& req, Refusal why);
Answer storeUnavailable(const Request& req);
// 503: this instance is stopping (another one may take the request).
Answer serviceStopping(const Request& req);

// `file` as the answer to `req`, with `status`: gzip-compressed when the
// browser accepts it and the file has a compressed form (and then with
// "Vary: Accept-Encoding", as either way when it has one). A file with
// entity tags may be kept and is revalidated at each use ("no-cache"):
// 304 with no body when If-None-Match names the tag of either form. A file
// without them is never stored ("no-store", as seal() gives every answer).
Response fileResponse(const Request& req, boost::beast::http::status status, const PageFile& file);

// Why a request could not be read.
enum class Unreadable { headerTooLarge, bodyTooLarge, malformed };

// The answer to a request that could not be read, `partial` being what was
// parsed of it. Counted and logged as a refusal; the connection closes.
Answer refuseUnreadable(Unreadable why, const Request& partial, RefusalLog& refusals,
                        std::string_view address);

// The refusal of a WebSocket upgrade whose Sec-WebSocket-Key is not 16
// bytes in base64 (400, counted and logged), or nullopt for any other
// request. Asked before the request is routed, so that such an upgrade
// takes no place in a session.
std::optional<Answer> refuseBadWebSocketKey(const Request& req, RefusalLog& refusals,
                                            std::string_view address);

// Whether `key` is a Sec-WebSocket-Key: 16 bytes in base64.
bool isWebSocketKey(std::string_view key);

// Completes `res` as the answer to `req`: the headers every answer carries
// ("Cache-Control: no-store" unless it has a Cache-Control of its own), the
// length (none for a 304), keep-alive unless `close` or the client said
// otherwise, and no body for HEAD.
void seal(Response& res, const Request& req, bool close);

// The token of "Authorization: Bearer TOKEN", or "" when the header is
// missing or of another scheme.
std::string bearerToken(std::string_view header);

// TOKEN from "/slide/TOKEN" followed by `suffix`, or nullopt for any other
// path.
std::optional<std::string> slideToken(std::string_view path, std::string_view suffix);

// Whether the browser says that the page which opens this WebSocket came
// from this very service: its Origin names the host the request was sent to.
bool sameOrigin(const Request& req);
