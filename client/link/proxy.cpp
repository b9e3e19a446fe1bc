/*
 * Turns the proxy variables of the environment into explicit libcurl options. One step picks the
 * variables by the scheme of the target; the other rewrites the proxy value so that it carries a
 * known scheme and a port, then sets it on the handle. An unknown scheme or a value that does not
 * parse is returned as an error before the handle is changed.
 */
#include "link/proxy.h"

#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "link/curl_handle.h"

namespace {

std::string firstNonEmpty(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // A variable set to "" counts as unset, so the search goes on to the next name.
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

struct ProxyScheme {
  std::string_view name;     // as written in the proxy URL
  std::string_view forCurl;  // as libcurl should see it
  std::string_view port;     // when the URL names none
  bool forTunnel;            // usable for the command channel
};

constexpr ProxyScheme kProxySchemes[] = {
    {"http", "http", "80", true},
    {"https", "https", "443", false},
    {"socks5", "socks5h", "1080", true},
    {"socks5h", "socks5h", "1080", false},
};

// One part of the URL, or nullopt when it has none. libcurl allocates the text, so it is copied
// and then released with curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string copy(value);
  curl_free(value);
  return copy;
}

// The proxy URL as libcurl should get it.
Result<std::string> proxyForCurl(std::string value, ProxyUse use) {
  if (value.find("://") == std::string::npos) value = "http://" + value;
  CurlURL url(curl_url());
  if (!url) return std::unexpected(Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // The flag lets schemes unknown to libcurl parse, so that the table below decides and the error
  // can name the scheme.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(Error(curl_url_strerror(rc)));
  std::string scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  const ProxyScheme* known = nullptr;
  for (const ProxyScheme& s : kProxySchemes)
    if (s.name == scheme && (use == ProxyUse::request || s.forTunnel)) known = &s;
  if (known == nullptr) return std::unexpected(Error("proxy: unknown scheme: " + scheme));
  curl_url_set(url.get(), CURLUPART_SCHEME, std::string(known->forCurl).c_str(),
               CURLU_NON_SUPPORT_SCHEME);
  if (!part(url.get(), CURLUPART_PORT))
    curl_url_set(url.get(), CURLUPART_PORT, std::string(known->port).c_str(), 0);
  auto text = part(url.get(), CURLUPART_URL);
  if (!text) return std::unexpected(Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  return *text;
}

}  // namespace

ProxySetting proxyFromEnvironment(std::string_view targetScheme) {
  ProxySetting setting;
  setting.proxy = targetScheme == "https" ? firstNonEmpty({"HTTPS_PROXY", "https_proxy"})
                                          : firstNonEmpty({"HTTP_PROXY", "http_proxy"});
  setting.noProxy = firstNonEmpty({"NO_PROXY", "no_proxy"});
  return setting;
}

Status applyProxy(CURL* handle, const ProxySetting& setting, ProxyUse use) {
  std::string proxy;
  if (!setting.proxy.empty()) {
    auto converted = proxyForCurl(setting.proxy, use);
    if (!converted) return converted.error();
    proxy = std::move(*converted);
  }
  // "" means "no proxy" to libcurl and stops it from reading the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, setting.noProxy.c_str());
  if (use == ProxyUse::tunnel) curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  return std::nullopt;
}
