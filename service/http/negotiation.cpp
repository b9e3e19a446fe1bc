#include "negotiation.h"

#include <boost/beast/core/string.hpp>

using boost::beast::iequals;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q of one list element's parameters ("q=0.5; x=y"): 1 when there is
// none, 0 when it cannot be read. Only whether it is 0 matters here.
bool qAboveZero(std::string_view params) {
  while (!params.empty()) {
    std::size_t semicolon = params.find(';');
    std::string_view param = trim(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? "" : params.substr(semicolon + 1);
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
    std::string_view q = trim(param.substr(eq + 1));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return false;
    if (q.size() > 1 && q[1] != '.') return false;
    bool nonZero = q[0] == '1';
    for (char c : q.substr(std::min<std::size_t>(2, q.size()))) {
      if (c < '0' || c > '9') return false;
      if (c != '0') nonZero = true;
    }
    return nonZero;
  }
  return true;
}

}  // namespace

bool acceptsGzip(std::string_view header) {
  int gzip = -1;  // -1: not listed; else whether its q is above 0
  int any = -1;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? "" : header.substr(comma + 1);
    std::size_t semicolon = element.find(';');
    std::string_view coding = trim(element.substr(0, semicolon));
    std::string_view params = semicolon == std::string_view::npos ? "" : element.substr(semicolon + 1);
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      // Listed twice: any listing that refuses it wins.
      gzip = (gzip != 0 && qAboveZero(params)) ? 1 : 0;
    } else if (coding == "*") {
      any = (any != 0 && qAboveZero(params)) ? 1 : 0;
    }
  }
  if (gzip >= 0) return gzip == 1;
  return any == 1;
}

bool noneMatch(std::string_view header, std::string_view etag) {
  if (trim(header) == "*") return true;
  while (true) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t' || header.front() == ',')) {
      header.remove_prefix(1);
    }
    if (header.empty()) return false;
    if (header.starts_with("W/")) header.remove_prefix(2);
    if (header.empty() || header.front() != '"') return false;  // not a list of tags
    std::size_t end = header.find('"', 1);
    if (end == std::string_view::npos) return false;
    if (header.substr(0, end + 1) == etag) return true;
    header.remove_prefix(end + 1);
  }
}
