#include "utf8_validator.h"

#include <cstring>

namespace ws {

bool Utf8Validator::feed(std::string_view bytes) {
  if (failed_) return false;
  // Every message the service relays comes through here: the state stays
  // in locals while the bytes are read, and runs of ASCII, which is most
  // of what the protocol sends, are passed over eight bytes at a time.
  std::uint8_t pending = pending_, low = low_, high = high_;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at != end) {
    if (pending == 0) {
      while (end - at >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, at, 8);
        if ((eight & 0x8080808080808080u) != 0) break;
        at += 8;
      }
      if (at == end) break;
    }
    const auto b = static_cast<std::uint8_t>(*at++);
    if (pending > 0) {
      if (b < low || b > high) return fail();
      --pending;
      low = 0x80;
      high = 0xBF;
      continue;
    }
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      pending = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      pending = 2;
      if (b == 0xE0) low = 0xA0;   // overlong below U+0800
      if (b == 0xED) high = 0x9F;  // the surrogates U+D800..U+DFFF
    } else if (b >= 0xF0 && b <= 0xF4) {
      pending = 3;
      if (b == 0xF0) low = 0x90;   // overlong below U+10000
      if (b == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      // A continuation byte with no lead, the overlong leads C0 and C1, and
      // F5..FF, which lead nothing in Unicode's range.
      return fail();
    }
  }
  pending_ = pending;
  low_ = low;
  high_ = high;
  return true;
}

bool isUtf8(std::string_view text) {
  Utf8Validator v;
  return v.feed(text) && v.complete();
}

}  // namespace ws
