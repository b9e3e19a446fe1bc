// The parts of a URL the client uses, read with libcurl's URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/curl_handle.h"
#include "base/error.h"

struct ParsedURL {
  std::string scheme;  // lower case, as the parser gives it
  std::string host;    // with ":port" when the URL names a port; IPv6 in brackets
  std::string target;  // path, and "?" and the query when there is one
};

// Parses an absolute URL of any scheme. The error is the parser's own text.
Result<ParsedURL> parseURL(std::string_view text);

// One part of a URL held by libcurl's parser, or nothing when it lacks it.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part);
