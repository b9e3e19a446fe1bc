#include "utf8_validator.h"

namespace ws {

bool Utf8Validator::feed(std::string_view bytes) {
  if (failed_) return false;
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (pending_ > 0) {
      if (b < low_ || b > high_) return fail();
      --pending_;
      low_ = 0x80;
      high_ = 0xBF;
      continue;
    }
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      pending_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      pending_ = 2;
      if (b == 0xE0) low_ = 0xA0;   // overlong below U+0800
      if (b == 0xED) high_ = 0x9F;  // the surrogates U+D800..U+DFFF
    } else if (b >= 0xF0 && b <= 0xF4) {
      pending_ = 3;
      if (b == 0xF0) low_ = 0x90;   // overlong below U+10000
      if (b == 0xF4) high_ = 0x8F;  // past U+10FFFF
    } else {
      // A continuation byte with no lead, the overlong leads C0 and C1, and
      // F5..FF, which lead nothing in Unicode's range.
      return fail();
    }
  }
  return true;
}

bool isUtf8(std::string_view text) {
  Utf8Validator v;
  return v.feed(text) && v.complete();
}

}  // namespace ws
