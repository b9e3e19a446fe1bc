// The body of the service's reply to GET /token, decoded and checked as the
// client does before the token goes into a header and onto the screen.
#include <cstdint>

#include "fuzz_support.h"
#include "link/token.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tokenResponse reply;
  if (decodeTokenResponse(asText(data, size), reply)) return 0;
  std::string_view token = trimSpace(reply.ID);
  if (token.empty() || hasControlOrFormatCharacters(token)) return 0;
  // A token that is shown needs no escape, so it reaches the screen as sent.
  expect(!isValidUTF8(token) || escapeForTerminal(token) == token, "an accepted token shows as it is");
  return 0;
}
