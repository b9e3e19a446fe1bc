// The pairing token request.
#pragma once

#include <string>
#include <string_view>

#include "link/http_client.h"
#include "base/error.h"

// The reply of GET /token.
struct tokenResponse {
  std::string ID;  // JSON key "id": the token as sent, before trimming
};

// Decodes a reply body into `out` (see decodeStringField for the rules).
Status decodeTokenResponse(std::string_view body, tokenResponse& out);

// Asks the pairing service at `baseURL` for a fresh pairing token: one GET of
// baseURL (trailing "/" removed) + "/token", with the settings of `client`
// (HTTP/2 offered, gzip accepted, redirects followed for at most 10 requests,
// proxy from the environment). Returns the reply's "id" without white space
// at either end, never empty. Errors:
// - the address does not parse: the URL parser's text;
// - no response: "Get \"ADDRESS\": CAUSE" (after a redirect, the address
//   redirected to; "stopped after 10 redirects" when the tenth request is
//   redirected again);
// - a status outside 200..299: "token 请求失败，状态码：CODE" (body not read);
// - the body cannot be read, or is larger than client.maxBodyBytes: the cause;
// - the body does not decode: "token 响应解析失败：" wrapping the decoding error;
// - no usable id: "token 响应缺少 id 字段";
// - the id holds a control character (U+0000..U+001F, U+007F..U+009F): "token
//   响应包含非法字符". The token goes into an HTTP header and onto the screen,
//   where such characters could inject headers or terminal commands.
Result<std::string> fetchToken(const HttpClient& client, std::string_view baseURL);
