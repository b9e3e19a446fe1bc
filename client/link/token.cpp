#include "link/token.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "link/curl_handle.h"
#include "link/json_record.h"
#include "link/proxy.h"
#include "link/url.h"
#include "base/text.h"

namespace {

// What one transfer collects. libcurl calls in here while it runs.
struct Transfer {
  std::size_t maxBodyBytes = 0;
  std::string body;
  // Status of the head being received, and of the last complete final head
  // (1xx heads are interim and do not count).
  long status = 0;
  std::optional<long> finalStatus;
  bool refusedStatus = false;  // body not read: the status is not 2xx
  bool bodyTooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    size_t blank = line.find(' ');
    t->status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->finalStatus = t->status;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->finalStatus || *t->finalStatus < 200 || *t->finalStatus > 299) {
    t->refusedStatus = true;
    return 0;  // stops the transfer: the body of a refusal is not read
  }
  if (t->body.size() + n > t->maxBodyBytes) {
    t->bodyTooLarge = true;
    return 0;
  }
  try {  // nothing may unwind through libcurl
    t->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

std::string info(CURL* handle, CURLINFO which) {
  char* value = nullptr;
  if (curl_easy_getinfo(handle, which, &value) != CURLE_OK || value == nullptr) return "";
  return value;
}

Error transportError(std::string_view address, std::string_view cause) {
  return Error("Get \"" + std::string(address) + "\": " + std::string(cause));
}


}  // namespace

Status decodeTokenResponse(std::string_view body, tokenResponse& out) {
  return decodeStringField(body, "tokenResponse", "id", out.ID);
}

Result<std::string> fetchToken(const HttpClient& client, std::string_view baseURL) {
  std::string address = std::string(trimTrailingSlashes(baseURL)) + "/token";
  auto parsed = parseURL(address);
  if (!parsed) return std::unexpected(parsed.error());

  auto easy = CurlEasy::open({.url = address,
                               .scheme = parsed->scheme,
                               .caFile = client.caFile,
                               .connectTimeout = client.connectTimeout,
                               .proxyUse = ProxyUse::request});
  if (!easy) return std::unexpected(transportError(address, easy.error().message()));
  CURL* h = easy->get();

  Transfer transfer;
  transfer.maxBodyBytes = client.maxBodyBytes;
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L);  // 10 requests in one chain
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT,
                   ("libcurl/" + std::string(curl_version_info(CURLVERSION_NOW)->version)).c_str());
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stallTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(h);
  // The handle, and with it the connection and any unread body, goes when
  // `easy` leaves scope, on every way out.

  if (rc == CURLE_TOO_MANY_REDIRECTS)
    return std::unexpected(transportError(info(h, CURLINFO_REDIRECT_URL), "stopped after 10 redirects"));
  // A final head was received unless the last one was a redirect that was
  // being followed when the transfer failed.
  bool responded = transfer.finalStatus.has_value() &&
                   !(*transfer.finalStatus / 100 == 3 && rc != CURLE_OK && !transfer.refusedStatus);
  if (!responded) return std::unexpected(transportError(info(h, CURLINFO_EFFECTIVE_URL), easy->errorText(rc)));
  long status = *transfer.finalStatus;
  if (status < 200 || status > 299)
    return std::unexpected(Error("token 请求失败，状态码：" + std::to_string(status)));
  if (transfer.bodyTooLarge)
    return std::unexpected(Error("token 响应过大：超过 " + std::to_string(client.maxBodyBytes) + " 字节"));
  if (rc != CURLE_OK) return std::unexpected(Error(easy->errorText(rc)));

  tokenResponse reply;
  if (Status decoded = decodeTokenResponse(transfer.body, reply))
    return std::unexpected(Error::wrap("token 响应解析失败：", std::move(*decoded)));
  std::string token(trimSpace(reply.ID));
  if (token.empty()) return std::unexpected(Error("token 响应缺少 id 字段"));
  if (hasControlOrFormatCharacters(token)) return std::unexpected(Error("token 响应包含非法字符"));
  return token;
}
