// UTF-8 checked as it arrives: a text message comes in fragments, and each
// fragment in pieces, so its validity is decided byte by byte, with the
// state of a character cut between two pieces carried over. Text fails at
// its first byte that no continuation could make valid; a character still
// open is not yet a fault, but text that ends there is.
#pragma once

#include <cstdint>
#include <string_view>

namespace ws {

class Utf8Validator {
 public:
  // Takes the next bytes of the text. False from the first byte that makes
  // it invalid on, for this call and every later one (until reset).
  bool feed(std::string_view bytes);

  // Whether the text so far is whole, valid UTF-8: no fault, and no
  // character left open.
  bool complete() const { return !failed_ && pending_ == 0; }

  // Ready for a new text.
  void reset() { *this = Utf8Validator(); }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  // Continuation bytes the open character still needs, and the range its
  // next one must fall in: narrower than 0x80..0xBF right after some lead
  // bytes, which rules out overlong forms, surrogates and code points past
  // U+10FFFF.
  std::uint8_t pending_ = 0;
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
  bool failed_ = false;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF), whole.
bool isUtf8(std::string_view text);

}  // namespace ws
