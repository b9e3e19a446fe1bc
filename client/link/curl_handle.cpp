#include "link/curl_handle.h"

Result<CurlHandle> newCurlHandle() {
  // Set up once per process, before the first handle; the program has one
  // thread, so no other thread can race this.
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) return std::unexpected(Error(curl_easy_strerror(initialized)));
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(Error("curl_easy_init failed"));
  return handle;
}

std::string curlErrorText(CURLcode code, const CurlErrorBuffer& buffer) {
  if (buffer.text[0] != '\0') return buffer.text;
  return curl_easy_strerror(code);
}
