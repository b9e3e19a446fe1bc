// WebSocket frames from the pairing service, checked by FrameCheck as the
// client's stream does: bytes arrive in pieces, frames are cleared as far as
// they allow, and the protocol engine takes cleared bytes in reads of its
// own size. The first input byte sets the size of the pieces, the second
// that of the reads.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "link/frame_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pieceSize = data[0] % 32 + 1;
  const std::size_t readSize = data[1] % 64 + 1;
  std::string_view input = asText(data + 2, size - 2);

  FrameCheck check;
  std::string pending;
  std::size_t cleared = 0;
  for (;;) {
    // A read: advance only once all that was cleared has been taken.
    while (cleared == 0) {
      auto fault = check.advance(pending, cleared);
      expect(cleared <= pending.size(), "cleared bytes have arrived");
      if (cleared > 0) break;
      if (fault) {
        expect(!fault->empty(), "a fault has a text");
        expect(clientCloseFrame(1002, *fault).size() <= 2 + 4 + 125, "close frame of the client is short");
        return 0;
      }
      if (input.empty()) return 0;
      std::size_t n = std::min(pieceSize, input.size());
      pending.append(input.substr(0, n));
      input.remove_prefix(n);
    }
    std::size_t n = std::min(readSize, cleared);
    pending.erase(0, n);
    cleared -= n;
    if (const auto& close = check.closeFrame()) {
      expect(!closeErrorText(close->code, close->reason).empty(), "a close has a text");
    }
  }
}
