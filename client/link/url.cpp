/*
 * Splits an absolute URL into scheme, host and request target with libcurl's URL parser. The text
 * is parsed once into a handle, then the parts are read back one by one.
 */
#include "link/url.h"

#include "link/curl_handle.h"

namespace {

// One part of `url`, or nothing when the URL lacks it.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string copy(value);
  curl_free(value);
  return copy;
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view text) {
  CurlURL url(curl_url());
  if (!url) return std::unexpected(Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  std::string copy(text);  // the parser wants a terminated string
  // The flag admits schemes this libcurl cannot transfer.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(Error(curl_url_strerror(rc)));
  ParsedURL parsed;
  parsed.scheme = urlPart(url.get(), CURLUPART_SCHEME).value_or("");
  parsed.host = urlPart(url.get(), CURLUPART_HOST).value_or("");
  if (auto port = urlPart(url.get(), CURLUPART_PORT)) parsed.host += ":" + *port;
  parsed.target = urlPart(url.get(), CURLUPART_PATH).value_or("/");
  if (auto query = urlPart(url.get(), CURLUPART_QUERY)) parsed.target += "?" + *query;
  return parsed;
}
