// The phone page: HTML, CSS and JavaScript built into the binary from the
// files in page/, so that it works on a network without internet access.
#pragma once

#include <string_view>

struct PageFile {
  std::string_view body;
  std::string_view contentType;
  // The body gzip-compressed, made once with the file; empty for a file that
  // is compressed already (the video) or when zlib failed, which sends it
  // as it is.
  std::string_view gzipBody;
  // The quoted entity tags of the body as it is and compressed, from a hash
  // of the body, for the files under /static/, which browsers may keep and
  // revalidate; empty for the pages, which are never stored (a stored page
  // could show a session that has ended).
  std::string_view etag;
  std::string_view gzipEtag;
};

// Every file is made on the first call of its function, and lives until
// the program ends.

// The page at /slide/TOKEN. It reads its token from its own address.
const PageFile& phonePage();

// The page at /slide/TOKEN for a token that is unknown or has expired.
const PageFile& notFoundPage();

// The service's front page at /: what it is and how to use it.
const PageFile& frontPage();

// The files the page loads from /static/, by path ("/static/phone.js"), or
// nullptr for any other path. /static/commands.js is made from commands.h.
const PageFile* staticFile(std::string_view path);

// The Content-Security-Policy of every response: the page may load its
// script, style and keep-awake video from this service and open its
// WebSocket here, nothing else, and may not be framed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "media-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
