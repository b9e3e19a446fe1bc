// The text helpers that every string from the network passes through before
// it is shown or compared: trimming, UTF-8 checks and escaping.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = asText(data, size);

  std::string_view trimmed = trimSpace(text);
  expect(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
         "trimSpace gives a part of its input");
  expect(trimSpace(trimmed) == trimmed, "trimSpace leaves nothing to trim");

  std::string escaped = escapeForTerminal(text);
  expect(isValidUTF8(escaped), "escaped text is valid UTF-8");
  expect(!hasControlOrFormatCharacters(escaped), "escaped text holds no control character");
  if (isValidUTF8(text) && !hasControlOrFormatCharacters(text)) {
    expect(escaped == text, "text with nothing to escape is kept as it is");
  }
  return 0;
}
