// Ownership of libcurl handles, and libcurl's error texts as the program's.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "main/error.h"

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
