/*
 * Builds the libcurl handles for the client's connections: CurlEasy::open takes a bare handle from
 * newCurlHandle, applies the proxy and shared options, and ties it to the buffer that
 * curlErrorText reads after a failure.
 */
#include "link/curl_handle.h"

#include "link/proxy.h"

Result<CurlHandle> newCurlHandle() {
  // Set up once per process, before the first handle; the program has one
  // thread, so no other thread can race this.
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The first result is kept, so a failed start-up is reported again on every later call.
  if (initialized != CURLE_OK) return std::unexpected(Error(curl_easy_strerror(initialized)));
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(Error("curl_easy_init failed"));
  return handle;
}

std::string curlErrorText(CURLcode code, const CurlErrorBuffer& buffer) {
  if (buffer.text[0] != '\0') return buffer.text;
  return curl_easy_strerror(code);
}

Result<CurlEasy> CurlEasy::open(const CurlConnection& connection) {
  auto handle = newCurlHandle();
  if (!handle) return std::unexpected(handle.error());
  CURL* h = handle->get();
  if (Status proxy = applyProxy(h, proxyFromEnvironment(connection.scheme), connection.proxyUse))
    return std::unexpected(*proxy);
  auto errors = std::make_unique<CurlErrorBuffer>();
  // libcurl keeps this pointer but copies the string options below, so the buffer must live as
  // long as the handle, while `connection` need not.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors->text);
  curl_easy_setopt(h, CURLOPT_URL, connection.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connection.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (connection.caFile.empty())
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  else
    curl_easy_setopt(h, CURLOPT_CAINFO, connection.caFile.c_str());
  return CurlEasy(std::move(*handle), std::move(errors));
}
