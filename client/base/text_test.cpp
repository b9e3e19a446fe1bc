/*
 * Runs the text helpers over tables that mix plain text, multi-byte characters and malformed
 * bytes. The same decoding rules show through all of them: a broken sequence is never trimmed,
 * never valid, and is escaped byte by byte.
 */
#include "base/text.h"

#include <gtest/gtest.h>

// In the last case the leading blank goes and E3 80 remains, the first two bytes of U+3000.
// Neither its last byte nor the pair decodes as a character, so nothing is trimmed from the end.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\fSlideNext \r\n", "SlideNext"},
      {"\u00a0\u3000token\u2028\u0085", "token"},
      {"\u200b x \u200b", "\u200b x \u200b"},  // zero-width space is not White_Space
      {"in ner", "in ner"},
      {"  \u3000 ", ""},
      {"\xff ", "\xff"},  // a stray byte is kept, never taken for white space
      {" \xe3\x80", "\xe3\x80"},  // cut-off sequence at the end
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(TrimTrailingSlashes, RemovesEveryTrailingSlashOnly) {
  EXPECT_EQ(trimTrailingSlashes("https://h///"), "https://h");
  EXPECT_EQ(trimTrailingSlashes("/a/b"), "/a/b");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
}

// The two checks are independent: "\xff\n" is invalid, yet its line feed is still found because
// the scan steps over one bad byte at a time.
TEST(TextChecks, ValidUTF8AndControlCharacters) {
  struct Case {
    std::string_view in;
    bool valid, controls;
  } cases[] = {
      {"", true, false},
      {"token-1 未知", true, false},
      {"a\tb", true, true},
      {"\x7f", true, true},
      {"\u0085", true, true},
      {"\u00a0", true, false},
      {"\xc0\xaf", false, false},     // overlong "/"
      {"\xed\xa0\x80", false, false},  // a surrogate
      {"\xe4\xbd", false, false},      // cut off
      {"\xff\n", false, true},
      {"abc\u202Egpj.exe", true, true},  // a right-to-left override
      {"a\u200Bb", true, true},          // a zero-width space
      {"\u2066x\u2069", true, true},     // an isolate
      {"\uFEFFtok", true, true},
      {"\U000E0041", true, true},        // a tag
      {"\u00AD", true, true},            // a soft hyphen
      {"\u2065\u2070\u200A", true, false},  // unassigned, superscript zero, hair space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(hasControlOrFormatCharacters(c.in), c.controls) << c.in;
  }
}

TEST(EscapeForTerminal, ShowsControlsAndStrayBytesKeepsTheRest) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"SlideNext", "SlideNext"},
      {"未知命令：100%", "未知命令：100%"},
      {"\x1b[2Jx", "\\x1b[2Jx"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"\r\n\x7f", "\\x0d\\x0a\\x7f"},
      {"\u009b31m", "\\u009b31m"},
      {"\x9b", "\\x9b"},
      {"\xe4\xbd", "\\xe4\\xbd"},
      {"/slide/abc\u202Egpj", "/slide/abc\\u202egpj"},
      {"a\u200Db\u061C", "a\\u200db\\u061c"},
      {"\U000E0001x", "\\U000e0001x"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForTerminal(c.in), c.want);
}
