// The request headers that decide how a file is sent: whether the browser
// takes it gzip-compressed, and whether the copy it already holds is still
// the one to use (RFC 9110, sections 12.5.3 and 13.1.2).
#pragma once

#include <string_view>

// Whether Accept-Encoding lets the answer be gzip: "gzip" (or "x-gzip")
// listed with a q above 0, or else "*" with a q above 0. A header that is
// missing or lists neither gets the file as it is, and so does a q that
// cannot be read.
bool acceptsGzip(std::string_view acceptEncoding);

// Whether If-None-Match names `etag` (a quoted entity tag, "\"abc\""): "*",
// or a list with that tag in it, weak ("W/\"abc\"") or not, as the weak
// comparison that this header uses has it.
bool noneMatch(std::string_view ifNoneMatch, std::string_view etag);
