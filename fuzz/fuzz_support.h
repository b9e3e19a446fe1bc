// What the fuzz targets share: a failed expectation ends the run as a crash
// (so that libFuzzer keeps the input), and an input cut into pieces.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// Ends the run as a crash unless `ok`.
inline void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz expectation failed: %s\n", what);
  std::abort();
}

// `input` cut at every `separator`, which does not appear in any piece.
inline std::vector<std::string_view> splitAt(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = input.find(separator);
    pieces.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    input.remove_prefix(at + separator.size());
  }
}

inline std::string_view asText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
