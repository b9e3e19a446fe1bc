// The proxy of a connection, chosen by the client from the environment.
//
// libcurl can read the proxy variables itself, but it prefers the lower-case
// names and ignores an upper-case HTTP_PROXY; the client wants the upper-case
// names first, so it reads them here and hands libcurl the outcome explicitly.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.h"

// What the environment says for an address of scheme `targetScheme`.
struct ProxySetting {
  // The first non-empty of HTTPS_PROXY and https_proxy for "https" (of
  // HTTP_PROXY and http_proxy otherwise); empty for none.
  std::string proxy;
  // The first non-empty of NO_PROXY and no_proxy: the hosts reached directly.
  std::string noProxy;
};
ProxySetting proxyFromEnvironment(std::string_view targetScheme);

// How a connection goes through a proxy.
enum class ProxyUse {
  // An HTTP request: proxies of scheme http, https, socks5 and socks5h.
  request,
  // A byte stream of our own (the command channel): http proxies are asked to
  // open a tunnel with CONNECT; only http and socks5 proxies are known.
  tunnel,
};

// Sets CURLOPT_PROXY and CURLOPT_NOPROXY on `handle` from `setting`, always,
// so that libcurl never looks at the environment itself. A proxy value
// without a scheme counts as "http"; a proxy without a port gets its scheme's
// usual one. socks5 proxies resolve the target's host name themselves.
// Fails with "proxy: unknown scheme: " and the scheme for any other scheme,
// or with the URL parser's text when the proxy value does not parse.
Status applyProxy(CURL* handle, const ProxySetting& setting, ProxyUse use);
