// Ownership of libcurl handles, and libcurl's error texts as the program's.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// One transfer handle; dropping it closes whatever connection it holds.
using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlURLCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// One parsed URL.
using CurlURL = std::unique_ptr<CURLU, CurlURLCleanup>;

// A fresh transfer handle, libcurl being set up on first use. Fails only
// when libcurl cannot start (out of memory, TLS library missing).
Result<CurlHandle> newCurlHandle();

// Receives libcurl's detailed message for one transfer (CURLOPT_ERRORBUFFER).
struct CurlErrorBuffer {
  char text[CURL_ERROR_SIZE] = {};
};

// The detailed message of a failed transfer when libcurl wrote one, else the
// generic text of `code`.
std::string curlErrorText(CURLcode code, const CurlErrorBuffer& buffer);

enum class ProxyUse;

// What the two connections to the pairing service (the token request and the
// command channel's dial) set alike.
struct CurlConnection {
  std::string url;     // the http or https address to reach
  std::string scheme;  // its scheme: "http" or "https", for the proxy variables
  std::string caFile;  // trusted roots; empty for the system's own
  std::chrono::milliseconds connectTimeout;
  ProxyUse proxyUse;
};

// One transfer handle and the buffer libcurl writes its detailed error
// messages into, owned together: the buffer lives as long as the handle,
// wherever the holder moves.
class CurlEasy {
 public:
  // A fresh handle set up for `connection`: its URL, HTTP and HTTPS only, the
  // connect time-out, no signals, the trusted roots, the proxy from the
  // environment (see proxy.h) and the error buffer. Fails with libcurl's
  // start-up error or the proxy's.
  static Result<CurlEasy> open(const CurlConnection& connection);

  CURL* get() const { return handle_.get(); }

  // The detailed message of the failed transfer when libcurl wrote one, else
  // the generic text of `code`.
  std::string errorText(CURLcode code) const { return curlErrorText(code, *errors_); }

 private:
  CurlEasy(CurlHandle handle, std::unique_ptr<CurlErrorBuffer> errors)
      : handle_(std::move(handle)), errors_(std::move(errors)) {}

  CurlHandle handle_;
  std::unique_ptr<CurlErrorBuffer> errors_;  // on the heap: libcurl holds its address
};
