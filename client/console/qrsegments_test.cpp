#include "console/qrsegments.h"

#include <gtest/gtest.h>

namespace {

constexpr SegmentMode N = SegmentMode::numeric;
constexpr SegmentMode A = SegmentMode::alphanumeric;
constexpr SegmentMode B = SegmentMode::byte;

std::string digits(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

}  // namespace

TEST(SegmentBits, HeaderCountFieldAndData) {
  struct Case {
    SegmentMode mode;
    std::size_t count;
    int version;
    std::optional<std::size_t> want;
  } cases[] = {
      // 4-bit mode indicator + count field + data.
      {N, 0, 1, 4 + 10},
      {N, 1, 1, 4 + 10 + 4},
      {N, 2, 1, 4 + 10 + 7},
      {N, 3, 1, 4 + 10 + 10},
      {A, 1, 1, 4 + 9 + 6},
      {A, 2, 1, 4 + 9 + 11},
      {B, 1, 1, 4 + 8 + 8},
      // The count field widens at versions 10 and 27.
      {N, 1, 9, 4 + 10 + 4},
      {N, 1, 10, 4 + 12 + 4},
      {N, 1, 26, 4 + 12 + 4},
      {N, 1, 27, 4 + 14 + 4},
      {A, 1, 10, 4 + 11 + 6},
      {A, 1, 40, 4 + 13 + 6},
      {B, 1, 10, 4 + 16 + 8},
      {B, 1, 40, 4 + 16 + 8},
      // The largest count each field states, and one more.
      {B, 255, 9, 4 + 8 + 2040},
      {B, 256, 9, std::nullopt},
      {N, 1023, 1, 4 + 10 + 3410},
      {N, 1024, 1, std::nullopt},
      {A, 2047, 26, 4 + 11 + 11259},
      {A, 2048, 26, std::nullopt},
      {B, 65535, 40, 4 + 16 + 524280},
      {B, 65536, 40, std::nullopt},
      {N, 16384, 40, std::nullopt},
      {A, 8192, 40, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmentBits(c.mode, c.count, c.version), c.want)
        << static_cast<int>(c.mode) << " " << c.count << " v" << c.version;
  }
}

TEST(SplitIntoSegments, CutsRunsAndMergesWhereShorter) {
  struct Case {
    const char* name;
    std::string content;
    int version;
    std::vector<Segment> want;
  } cases[] = {
      {"empty", "", 1, {}},
      {"alphanumeric only", "HELLO WORLD", 1, {{A, "HELLO WORLD"}}},
      {"digits only", "0123456789", 1, {{N, "0123456789"}}},
      {"UTF-8 bytes unchanged", "你好", 1, {{B, "你好"}}},
      // 20 + 108 bits apart; 244 as one byte segment.
      {"long digit run stays apart", "a" + digits(28), 1, {{B, "a"}, {N, digits(28)}}},
      // Byte "a" (20) + "123" (24) ties with 44 joined, so they stay apart...
      {"short digit run, versions 1-9", "a123" + std::string("ABCDEFGHIJKLMNOPQRST"), 1,
       {{B, "a"}, {N, "123"}, {A, "ABCDEFGHIJKLMNOPQRST"}}},
      // ...but with 16-bit byte counts joining them is shorter (52 < 28 + 26).
      {"short digit run, versions 10-26", "a123" + std::string("ABCDEFGHIJKLMNOPQRST"), 10,
       {{B, "a123"}, {A, "ABCDEFGHIJKLMNOPQRST"}}},
      {"short digit run, versions 27-40", "a123" + std::string("ABCDEFGHIJKLMNOPQRST"), 27,
       {{B, "a123"}, {A, "ABCDEFGHIJKLMNOPQRST"}}},
      // Numeric 1 + byte 1 is 38 bits; one byte segment of 2 is 28.
      {"whole content wins when no longer", "1a", 1, {{B, "1a"}}},
      // Alphanumeric absorbs a short digit run and the run after it.
      {"alphanumeric absorbs digits", "ABC123DEF", 1, {{A, "ABC123DEF"}}},
      // A10 (68) + N20 (81) = 149 against 178 joined.
      {"alphanumeric then digits", "ABCDEFGHIJ" + digits(20), 1,
       {{A, "ABCDEFGHIJ"}, {N, digits(20)}}},
      // A byte run absorbs ":" and "c", then stops at the long digit run; the
      // digits cannot absorb anything wider.
      {"byte run absorbs narrower runs", "ab:c" + digits(28) + "x", 1,
       {{B, "ab:c"}, {N, digits(28)}, {B, "x"}}},
      {"alphanumeric absorbs, then stops at a loss", "ABCDEFGHIJ12KLMNOPQRST" + digits(20), 1,
       {{A, "ABCDEFGHIJ12KLMNOPQRST"}, {N, digits(20)}}},
      // The alphanumeric run is longer than its 13-bit count can state, so
      // the whole content goes as bytes.
      {"unrepresentable run", std::string(8192, 'A') + "a", 27,
       {{B, std::string(8192, 'A') + "a"}}},
      {"longest byte count, versions 1-9", std::string(255, 'a'), 9, {{B, std::string(255, 'a')}}},
  };
  for (const Case& c : cases) {
    const auto got = splitIntoSegments(c.content, c.version);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SplitIntoSegments, FailsWhenTheCountCannotBeStated) {
  struct Case {
    std::string content;
    int version;
  } cases[] = {
      {std::string(256, 'a'), 1},
      {std::string(1024, '7'), 9},
      {std::string(65536, 'a'), 27},
      {std::string(16384, '7'), 40},
      {std::string(8192, 'A'), 40},
  };
  for (const Case& c : cases) {
    const auto got = splitIntoSegments(c.content, c.version);
    ASSERT_FALSE(got.has_value()) << c.content.size() << " v" << c.version;
    EXPECT_EQ(got.error().message(), "length too long to be represented");
  }
}
