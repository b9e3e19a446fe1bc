// UTF-8 judged whole, and as it arrives byte by byte.
#include "utf8_validator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Utf8, TellsWellFormedText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ASCII \x7F", true},
      {"\xC2\x80 \xDF\xBF caf\xC3\xA9", true},                // 2 bytes: U+0080, U+07FF
      {"\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", true},  // 3 bytes around the surrogates
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},            // 4 bytes: U+10000, U+10FFFF
      {"\xC0\x80", false},                                    // overlong
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},                                // surrogates
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},                            // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"a\xC3", false},                                       // cut short
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2\x82x", false},
      {"\xF0\x9F\x98\x41", false},
      {"\x80", false},                                        // stray continuation bytes
      {"a\xBF", false},
      {"\xC3\xA9\xA9", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(ws::isUtf8(text), ok) << testing::PrintToString(text);
  }
}

constexpr std::size_t kNever = std::string::npos;

struct Arrival {
  std::string text;
  std::size_t failsAt;  // the first byte that no continuation could make valid
  bool complete;        // when no byte fails: whether the text may end there
};

// Fed one byte at a time, text fails exactly at the byte that rules out
// every continuation, and not before: a character still open is no fault.
TEST(Utf8Validator, FailsAtTheFirstByteThatCannotBeValid) {
  const std::vector<Arrival> cases = {
      {"", kNever, true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", kNever, true},
      {"a\xC3", kNever, false},          // open: the next byte may close it
      {"\xE2\x82", kNever, false},
      {"\xF0\x9F\x98", kNever, false},
      {"\xF4\x8F\xBF", kNever, false},
      {"ok \xC0", 3, false},             // a lead that no form may use
      {"\xC1\xBF", 0, false},
      {"\xF5", 0, false},
      {"\xFF\xFF", 0, false},
      {"ab\x80", 2, false},              // a continuation with no lead
      {"\xC3\xA9\xA9", 2, false},
      {"\xE0\x9F", 1, false},            // overlong: decided by the second byte
      {"\xF0\x8F", 1, false},
      {"\xED\xA0", 1, false},            // a surrogate
      {"\xF4\x90", 1, false},            // past U+10FFFF
      {"\xE2\x82x", 2, false},           // a character cut by the next one
      {"\xF0\x9F\x98\x41", 3, false},
      {"\xE2(", 1, false},
  };
  for (const Arrival& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    ws::Utf8Validator v;
    std::size_t failedAt = kNever;
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      if (!v.feed(c.text.substr(i, 1)) && failedAt == kNever) failedAt = i;
      if (failedAt != kNever) {
        EXPECT_FALSE(v.complete());
      }
    }
    EXPECT_EQ(failedAt, c.failsAt);
    EXPECT_EQ(v.complete(), c.complete);
    EXPECT_EQ(ws::isUtf8(c.text), failedAt == kNever && c.complete);
    // Fed whole, the verdict is the same.
    ws::Utf8Validator whole;
    EXPECT_EQ(whole.feed(c.text), failedAt == kNever);
    EXPECT_EQ(whole.complete(), c.complete);
  }
}

// Long runs of ASCII are passed over a word at a time: a byte that breaks
// the text is still found wherever it falls in the word, and a character
// after a run is still read whole.
TEST(Utf8Validator, FindsAFaultAnywhereInARunOfAscii) {
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    for (std::string_view bad : {"\xFF", "\x80", "\xC3(", "\xED\xA0\x80"}) {
      std::string text(40, 'a');
      text.replace(at, 1, bad);
      ws::Utf8Validator v;
      EXPECT_TRUE(v.feed(std::string_view(text).substr(0, at)));
      EXPECT_FALSE(v.feed(std::string_view(text).substr(at)));
      EXPECT_FALSE(ws::isUtf8(text));
    }
    std::string good(40, 'a');
    good.replace(at, 1, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(ws::isUtf8(good));
    EXPECT_FALSE(ws::isUtf8(good.substr(0, at + 3)));
  }
}

TEST(Utf8Validator, StaysFailedUntilReset) {
  ws::Utf8Validator v;
  EXPECT_TRUE(v.feed("a\xE2\x82"));
  EXPECT_FALSE(v.feed("\xAC\xFF"));
  EXPECT_FALSE(v.feed("plain"));
  EXPECT_FALSE(v.complete());
  v.reset();
  EXPECT_FALSE(v.feed("\xAC"));  // no character is open after a reset
  v.reset();
  EXPECT_TRUE(v.feed("plain"));
  EXPECT_TRUE(v.complete());
}

// Every character of each length, cut at every place between two feeds.
TEST(Utf8Validator, CarriesACharacterAcrossFeeds) {
  for (std::string text : {"\xC3\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xF0\x9F\x98\x80",
                           "\xF4\x8F\xBF\xBF"}) {
    text = "x" + text + "y";
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(text) << " cut at " << cut);
      ws::Utf8Validator v;
      EXPECT_TRUE(v.feed(text.substr(0, cut)));
      EXPECT_EQ(v.complete(), cut == 1 || cut == text.size() - 1);
      EXPECT_TRUE(v.feed(text.substr(cut)));
      EXPECT_TRUE(v.complete());
    }
  }
}

}  // namespace
