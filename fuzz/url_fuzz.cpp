// URLs read with libcurl's parser: the service address built in and the
// addresses derived from it and from what the service sends.
#include <cstdint>

#include "fuzz_support.h"
#include "link/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parseURL(asText(data, size));
  if (!parsed) {
    expect(!parsed.error().message().empty(), "a refusal has a text");
    return 0;
  }
  expect(!parsed->scheme.empty(), "an absolute URL has a scheme");
  for (char c : parsed->scheme) expect(!(c >= 'A' && c <= 'Z'), "the scheme is in lower case");
  expect(!parsed->target.empty() && parsed->target[0] == '/', "the target starts with /");
  return 0;
}
