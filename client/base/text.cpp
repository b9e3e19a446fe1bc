#include "base/text.h"

#include <cstdint>

namespace {

// Decodes the UTF-8 sequence that starts at s[i]. Returns its length and
// stores the code point, or returns 0 when the bytes there are not valid UTF-8.
size_t decodeAt(std::string_view s, size_t i, char32_t* cp) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (byte(i + k) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// General category Cf of Unicode 15.0, whole: invisible characters that
// change how the text around them is shown (bidi overrides and isolates,
// zero-width joiners and spaces, tags), so a peer could make shown text read
// differently from the bytes it stands for.
bool isFormat(char32_t c) {
  static constexpr struct {
    char32_t first, last;
  } kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

bool mustEscape(char32_t c) { return isControl(c) || isFormat(c); }

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character that ends `s`, or 0 when it ends in
// anything else. White space is at most 3 bytes long in UTF-8.
size_t trailingSpaceLength(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    char32_t cp;
    if (decodeAt(s, s.size() - len, &cp) == len) return isWhiteSpace(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  char32_t cp;
  size_t len;
  while (!s.empty() && (len = decodeAt(s, 0, &cp)) != 0 && isWhiteSpace(cp))
    s.remove_prefix(len);
  while ((len = trailingSpaceLength(s)) != 0) s.remove_suffix(len);
  return s;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isValidUTF8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0, len; i < s.size(); i += len)
    if ((len = decodeAt(s, i, &cp)) == 0) return false;
  return true;
}

bool hasControlOrFormatCharacters(std::string_view s) {
  char32_t cp;
  for (size_t i = 0, len; i < s.size(); i += len ? len : 1)
    if ((len = decodeAt(s, i, &cp)) != 0 && mustEscape(cp)) return true;
  return false;
}

std::string escapeForTerminal(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decodeAt(s, i, &cp);
    if (len == 0) {  // a stray byte: show it, never pass it on raw
      auto b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
    } else if (isControl(cp) && cp < 0x80) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      i += len;
    } else if (mustEscape(cp)) {
      const int digits = cp > 0xFFFF ? 8 : 4;
      out += digits == 8 ? "\\U" : "\\u";
      for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}
