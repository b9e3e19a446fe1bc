// A payload received on the command channel: lines of commands, each plain
// text or a JSON record. The commands it yields are recorded here instead of
// being pressed as keys.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "fuzz_support.h"
#include "link/payload.h"
#include "main/text.h"

namespace {
std::vector<std::string> executed;
}

void executeCommand(std::string_view command) { executed.emplace_back(command); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload = asText(data, size);
  executed.clear();
  handlePayload(payload);
  std::size_t lines = 1;
  for (char c : payload) lines += c == '\n';
  expect(executed.size() <= lines, "at most one command per line");
  for (const std::string& command : executed) {
    expect(!command.empty(), "no empty command");
    expect(trimSpace(command) == command, "commands are trimmed");
  }
  return 0;
}
