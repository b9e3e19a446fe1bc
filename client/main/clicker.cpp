#include "main/clicker.h"

#include <algorithm>
#include <cctype>

std::string wsSchemeForHTTP(std::string_view httpScheme) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  bool https = httpScheme.size() == 5 &&
               std::equal(httpScheme.begin(), httpScheme.end(), "https",
                          [&](char a, char b) { return lower(a) == b; });
  return https ? "wss" : "ws";
}

int runClicker(std::string_view) { return 0; }
