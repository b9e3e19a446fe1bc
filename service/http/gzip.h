// gzip (RFC 1952) by zlib, for the page's text files: they are compressed
// once, at start-up, and sent so to every browser that accepts it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// `data` as one gzip member at zlib's best compression. Fails only when zlib
// does (out of memory).
Result<std::string> gzipCompress(std::string_view data);
