// A payload received on the command channel: lines of commands, each plain
// text or a JSON record. The commands it yields are recorded, not run.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "link/payload.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload = asText(data, size);
  std::vector<std::string> executed;
  handlePayload(payload, [&](std::string_view command) { executed.emplace_back(command); });
  std::size_t lines = 1;
  for (char c : payload) lines += c == '\n';
  expect(executed.size() <= lines, "at most one command per line");
  for (const std::string& command : executed) {
    // A JSON line whose "command" is all blanks gives an empty command.
    expect(!command.empty() || payload.find('"') != std::string_view::npos,
           "an empty command comes only from a JSON line");
    expect(trimSpace(command) == command, "commands are trimmed");
  }
  return 0;
}
