// WebSocket frames as peers send them, read in pieces, and the frames the
// service writes.
#include "ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

using ws::Opcode;

namespace {

// Well above the largest payload in the tests that use it, 70001 bytes, so the limit plays no part
// in them.
constexpr std::size_t kLimit = 1 << 20;
// The four bytes differ, so unmasking with the wrong one of them changes the payload.
constexpr char kMask[4] = {'\x37', '\xfa', '\x21', '\x3d'};

// How a frame's header gives its payload's size: in the 7 bits of the second
// byte, or in the 16 or 64 bits after it.
enum class SizeForm { shortest, bits16, bits64 };

// A frame's header as a client sends it, with its mask: `first` is the
// header's first byte (FIN, reserved bits, opcode), `size` that of the
// payload.
std::string clientHeader(std::uint8_t first, std::uint64_t size, SizeForm form = SizeForm::shortest,
                         bool masked = true) {
  // Only the default is replaced by the form that suits the size. An explicit bits16 or bits64 is
  // kept even when the size is too small for it, which is how the tests build sizes that are not
  // in their shortest form.
  if (form == SizeForm::shortest) {
    form = size < 126 ? SizeForm::shortest : size <= 0xFFFF ? SizeForm::bits16 : SizeForm::bits64;
  }
  std::string header(1, static_cast<char>(first));
  const char maskBit = masked ? '\x80' : '\0';
  if (form == SizeForm::shortest) {
    header += static_cast<char>(maskBit | static_cast<char>(size));
  } else if (form == SizeForm::bits16) {
    header += static_cast<char>(maskBit | 126);
    header += static_cast<char>(size >> 8);
    header += static_cast<char>(size & 0xFF);
  } else {
    header += static_cast<char>(maskBit | 127);
    // Writes the most significant byte first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xFF);
  }
  if (masked) header.append(kMask, 4);
  return header;
}

// A whole client frame, its payload masked with kMask.
std::string clientFrame(std::uint8_t first, std::string_view payload, SizeForm form = SizeForm::shortest,
                        bool masked = true) {
  std::string frame = clientHeader(first, payload.size(), form, masked);
  if (!masked) return frame + std::string(payload);
  // The mask index starts again at 0 for each frame, fragments included, as it does in
  // FrameReader::next().
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

// Builds the payload by hand, code in big-endian order, rather than through ws::closeFrame, so
// that invalid codes and reasons can be sent too.
std::string closePayload(std::uint16_t code, std::string_view reason = "") {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return payload + std::string(reason);
}

// What a reader gives, each as "opcode:payload" or "fault code".
std::string describe(const std::variant<ws::NeedMore, ws::Frame, ws::Fault>& got) {
  // Plain strings let a whole run of results be compared at once. The fault's reason is left out,
  // so expected lists name only its code.
  if (const auto* frame = std::get_if<ws::Frame>(&got)) {
    return std::to_string(static_cast<int>(frame->opcode)) + ":" + frame->payload;
  }
  if (const auto* fault = std::get_if<ws::Fault>(&got)) return "fault " + std::to_string(fault->code);
  return "need more";
}

// Everything a reader gives for `bytes` appended in pieces of the sizes
// `pieceSize` returns, up to the first fault.
std::vector<std::string> readInPieces(std::string_view bytes, const std::function<std::size_t()>& pieceSize,
                                      std::size_t limit = kLimit) {
  ws::FrameReader reader(limit);
  std::vector<std::string> got;
  while (!bytes.empty()) {
    // The last piece is cut to what is left. pieceSize must not return 0, or the loop would make
    // no progress.
    const std::size_t n = std::min(pieceSize(), bytes.size());
    reader.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    // One piece may complete several frames, so the reader is drained before more is appended.
    for (;;) {
      auto next = reader.next();
      if (std::holds_alternative<ws::NeedMore>(next)) break;
      got.push_back(describe(next));
      // A fault comes back on every later call, so without this return the loop would never end.
      if (std::holds_alternative<ws::Fault>(next)) return got;
    }
  }
  return got;
}

// The same for `bytes` appended whole, one byte at a time, and in pieces of
// random sizes.
void expectReadInAnyPieces(std::string_view bytes, const std::vector<std::string>& expected,
                           std::size_t limit = kLimit) {
  // readInPieces shortens its own copy of the view, so bytes.size() here stays the full length and
  // the first piece takes everything.
  EXPECT_EQ(readInPieces(bytes, [&] { return bytes.size(); }, limit), expected) << "whole";
  EXPECT_EQ(readInPieces(bytes, [] { return 1; }, limit), expected) << "byte by byte";
  // The fixed seed starts each run from the same random sequence, so a failure can be repeated.
  // Pieces of up to 300 bytes can span several small frames and also split the large ones.
  std::mt19937 random(13);
  std::uniform_int_distribution<std::size_t> size(1, 300);
  EXPECT_EQ(readInPieces(bytes, [&] { return size(random); }, limit), expected) << "random pieces";
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the values every 251 bytes, so
  // bytes taken from the wrong offset are more likely to show.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(FrameReader, ReadsFramesOfEverySizeFormInAnyPieces) {
  std::string bytes;
  std::vector<std::string> expected;
  // 125 and 126 lie on either side of the step to a 16-bit size, 65535 and 65536 on either side of
  // the step to 64 bits.
  for (std::size_t size : {0, 1, 125, 126, 1000, 65535, 65536, 70001}) {
    const std::string binary = pattern(size);
    // Text must be valid UTF-8, which pattern() doesn't promise, so it repeats one ASCII letter
    // chosen by the size: 125 % 26 is 21, giving 'v', and 126 gives 'w'.
    const std::string text(size, static_cast<char>('a' + size % 26));
    bytes += clientFrame(0x82, binary) + clientFrame(0x81, text);
    expected.push_back("2:" + binary);
    expected.push_back("1:" + text);
  }
  bytes += clientFrame(0x89, pattern(125)) + clientFrame(0x8A, "") + clientFrame(0x88, closePayload(1000, "bye"));
  expected.insert(expected.end(), {"9:" + pattern(125), "10:", "8:" + closePayload(1000, "bye")});
  expectReadInAnyPieces(bytes, expected);
}

TEST(FrameReader, JoinsFragmentsAroundControlFrames) {
  // "wörld" is cut inside its "ö": only the whole message must be UTF-8.
  const std::string bytes = clientFrame(0x01, "Hello w\xC3") + clientFrame(0x89, "ping") +
                            clientFrame(0x00, "\xB6rl") + clientFrame(0x8A, "") + clientFrame(0x80, "d") +
                            clientFrame(0x02, "\x01\x02") + clientFrame(0x80, "\x03") + clientFrame(0x81, "x");
  // The ping and pong come out ahead of the text they interrupt, because a message is returned
  // only at its last fragment. The binary message and the unfragmented "x" then show that nothing
  // of the earlier message is left over.
  expectReadInAnyPieces(bytes, {"9:ping", "10:", "1:Hello w\xC3\xB6rld", "2:\x01\x02\x03", "1:x"});
}

TEST(FrameReader, ReadsMessagesUpToTheLimit) {
  // Both messages are exactly 100 bytes, the second as 60 + 40, so the limit itself is allowed and
  // the count starts afresh with each message.
  const std::string bytes = clientFrame(0x82, pattern(100)) + clientFrame(0x01, std::string(60, 'a')) +
                            clientFrame(0x89, "") + clientFrame(0x80, std::string(40, 'b'));
  expectReadInAnyPieces(bytes, {"2:" + pattern(100), "9:", "1:" + std::string(60, 'a') + std::string(40, 'b')},
                        100);
}

// One breach: bytes run up to and include it, and code is the close code the reader must give.
struct FaultCase {
  const char* name;
  std::string bytes;
  std::uint16_t code;
  std::string readFirst = {};  // a frame read before the fault, if any
};

TEST(FrameReader, FailsOnEveryBreachOfTheProtocol) {
  // First bytes combine FIN (0x80), the reserved bits and the opcode: 0xC1 is a final text frame
  // with 0x40 set, 0x92 a final binary one with 0x10 set. Rows built with clientHeader carry no
  // payload, so they pass only if the fault is found from the header. The two limit rows rely on
  // the limit of 1000 used below: 1001 at once, or 600 + 401.
  std::vector<FaultCase> cases = {
      {"unmasked", clientFrame(0x81, "hi", SizeForm::shortest, false), ws::kProtocolError},
      {"reserved bit 1", clientFrame(0xC1, "hi"), ws::kProtocolError},
      {"reserved bit 3", clientFrame(0x92, "hi"), ws::kProtocolError},
      {"unknown data opcode", clientFrame(0x83, "hi"), ws::kProtocolError},
      {"unknown control opcode", clientFrame(0x8B, ""), ws::kProtocolError},
      {"fragmented ping", clientFrame(0x09, "a") + clientFrame(0x80, "b"), ws::kProtocolError},
      {"ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), ws::kProtocolError},
      {"continuation of nothing", clientFrame(0x80, "hi"), ws::kProtocolError},
      {"continuation after a message's last fragment",
       clientFrame(0x01, "a") + clientFrame(0x80, "b") + clientFrame(0x00, "c"), ws::kProtocolError, "1:ab"},
      {"new message in a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b"), ws::kProtocolError},
      {"16-bit size under 126", clientFrame(0x82, std::string(125, 'x'), SizeForm::bits16), ws::kProtocolError},
      {"64-bit size under 65536", clientHeader(0x82, 0xFFFF, SizeForm::bits64), ws::kProtocolError},
      {"64-bit size with its top bit", clientHeader(0x82, 0x8000000000010000, SizeForm::bits64), ws::kProtocolError},
      {"message over the limit", clientHeader(0x82, 1001), ws::kTooBig},
      {"fragments over the limit", clientFrame(0x01, std::string(600, 'a')) + clientHeader(0x80, 401), ws::kTooBig},
      {"text not UTF-8", clientFrame(0x81, "\xC0\x80"), ws::kInvalidText},
      {"fragments not UTF-8", clientFrame(0x01, "a\xE2\x82") + clientFrame(0x80, "b"), ws::kInvalidText},
      {"close of one byte", clientFrame(0x88, "\x03"), ws::kProtocolError},
      {"close reason not UTF-8", clientFrame(0x88, closePayload(1000, "\xED\xA0\x80")), ws::kInvalidText},
  };
  // Most of these sit right beside an accepted range: 999 before 1000, 1004 after 1003, 1006
  // before 1007, 1015 after 1014, 2999 before 3000 and 5000 after 4999.
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    cases.push_back({"close code", clientFrame(0x88, closePayload(code)), ws::kProtocolError});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name);
    // A ping first: what came before the fault is still read.
    const std::string bytes = clientFrame(0x89, "before") + c.bytes;
    std::vector<std::string> expected = {"9:before"};
    if (!c.readFirst.empty()) expected.push_back(c.readFirst);
    expected.push_back("fault " + std::to_string(c.code));
    expectReadInAnyPieces(bytes, expected, 1000);

    // readInPieces drops its reader at the fault, so a second one is kept here to see what happens
    // afterwards.
    ws::FrameReader reader(1000);
    reader.append(bytes);
    // The last expected entry is the fault itself, so the loop stops one short and leaves it to
    // the next call.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) ASSERT_EQ(describe(reader.next()), expected[i]);
    // std::get throws if the result is not a fault, which fails the test.
    const auto fault = std::get<ws::Fault>(reader.next());
    EXPECT_FALSE(fault.reason.empty());
    // A valid ping, which must not be read: the connection can't recover once it has failed.
    reader.append(clientFrame(0x89, "after"));
    for (int i = 0; i < 2; ++i) {
      const auto again = reader.next();
      ASSERT_TRUE(std::holds_alternative<ws::Fault>(again));
      EXPECT_EQ(std::get<ws::Fault>(again).code, fault.code);
      EXPECT_EQ(std::get<ws::Fault>(again).reason, fault.reason);
    }
  }
}

TEST(FrameReader, ReadsCloseFramesWithValidCodes) {
  // Takes in the ends of the accepted ranges, such as 1003, 1007, 1014, 3000 and 4999. The reason
  // holds a two-byte character, so its UTF-8 check is exercised too.
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999}) {
    SCOPED_TRACE(code);
    ws::FrameReader reader(kLimit);
    reader.append(clientFrame(0x88, closePayload(code, "ça va")));
    const auto frame = std::get<ws::Frame>(reader.next());
    EXPECT_EQ(frame.opcode, Opcode::close);
    EXPECT_EQ(ws::closeCode(frame.payload), code);
  }
  ws::FrameReader reader(kLimit);
  // A close frame with no payload is valid, unlike one of a single byte, and reads as kNoCode.
  reader.append(clientFrame(0x88, ""));
  EXPECT_EQ(ws::closeCode(std::get<ws::Frame>(reader.next()).payload), ws::kNoCode);
}

TEST(Utf8, TellsWellFormedText) {
  // The valid rows hold the first and last code points around each change of length, and the
  // invalid ones the nearest forms beyond them: E0 A0 80 is U+0800, while E0 9F BF would spell
  // U+07FF in three bytes instead of two.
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

TEST(ServerFrame, GivesTheSizeInTheShortestForm) {
  // Headers with zero bytes are built with an explicit length, since a bare literal would end at
  // the first zero. 0x123456789 needs more than 32 bits, so it shows that the upper half of the
  // size is written.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7D"},
      {126, std::string("\x82\x7E\x00\x7E", 4)},
      {65535, "\x82\x7E\xFF\xFF"},
      {65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {0x123456789, std::string("\x82\x7F\x00\x00\x00\x01\x23\x45\x67\x89", 10)},
  };
  for (const auto& [size, header] : cases) {
    EXPECT_EQ(ws::serverFrameHeader(Opcode::binary, size), header) << size;
  }
  EXPECT_EQ(ws::serverFrame(Opcode::text, std::string(126, 't')), "\x81\x7E" + std::string("\x00\x7E", 2) +
                                                                      std::string(126, 't'));
  // The literal is split because a hex escape takes in every hex digit after it: "\x02ab" would be
  // read as one escape.
  EXPECT_EQ(ws::serverFrame(Opcode::pong, "ab"), "\x8A\x02" "ab");
}

TEST(ServerFrame, CutsACloseReasonAtACharacter) {
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  // At most 123 bytes are kept. The accents begin at even offsets, so 123 falls inside one and 122
  // remain; a leading "a" moves them to odd offsets and all 123 fit. The emoji take four bytes
  // each, so the cut falls back to 120.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0}, {"bye", 3}, {std::string(123, 'x'), 123}, {std::string(200, 'x'), 123},
      {accents, 122}, {"a" + accents, 123}, {emoji, 120},
  };
  for (const auto& [reason, kept] : cases) {
    SCOPED_TRACE(reason.size());
    const std::string frame = ws::closeFrame(4001, reason);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame[0], '\x88');
    // The size byte counts the two bytes of the code as well; it is at most 125, so it is never
    // negative as a char.
    EXPECT_EQ(static_cast<std::size_t>(frame[1]), 2 + kept);
    EXPECT_EQ(ws::closeCode(frame.substr(2)), 4001);
    // Skips two bytes of header and two of code.
    EXPECT_EQ(frame.substr(4), reason.substr(0, kept));
  }
  EXPECT_EQ(ws::closeCode(""), ws::kNoCode);
}

}  // namespace
