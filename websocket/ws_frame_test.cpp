// WebSocket frames as each role sends them, read in pieces, and the frames
// each role writes. The frames read are built by hand here, not by the
// writer under test, so that a fault the two share cannot hide.
#include "ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <variant>
#include <vector>

using ws::Opcode;
using ws::Role;

namespace ws {
// How a test's trace names a role.
void PrintTo(Role role, std::ostream* out) { *out << (role == Role::client ? "client" : "server"); }
}  // namespace ws

namespace {

constexpr std::size_t kLimit = 1 << 20;
constexpr char kMask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
constexpr ws::MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

// How a frame's header gives its payload's size: in the 7 bits of the second
// byte, or in the 16 or 64 bits after it.
enum class SizeForm { shortest, bits16, bits64 };

// Whether a frame is masked as its sender's role says (a client's masked
// with kMask, a server's not), or the other way round.
enum class Masking { asTheRoleSays, wrong };

bool masks(Role sender, Masking masking) {
  return (sender == Role::client) == (masking == Masking::asTheRoleSays);
}

// A frame's header as `sender` sends it: `first` is the header's first byte
// (FIN, reserved bits, opcode), `size` that of the payload.
std::string header(Role sender, std::uint8_t first, std::uint64_t size, SizeForm form = SizeForm::shortest,
                   Masking masking = Masking::asTheRoleSays) {
  if (form == SizeForm::shortest) {
    form = size < 126 ? SizeForm::shortest : size <= 0xFFFF ? SizeForm::bits16 : SizeForm::bits64;
  }
  const bool masked = masks(sender, masking);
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
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xFF);
  }
  if (masked) header.append(kMask, 4);
  return header;
}

// A whole frame as `sender` sends it, a client's payload masked with kMask.
std::string frameOf(Role sender, std::uint8_t first, std::string_view payload,
                    SizeForm form = SizeForm::shortest, Masking masking = Masking::asTheRoleSays) {
  std::string frame = header(sender, first, payload.size(), form, masking);
  if (!masks(sender, masking)) return frame + std::string(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

std::string closePayload(std::uint16_t code, std::string_view reason = "") {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return payload + std::string(reason);
}

// What a reader gives, each as "opcode:payload" or "fault code".
std::string describe(const std::variant<ws::NeedMore, ws::Frame, ws::Fault>& got) {
  if (const auto* frame = std::get_if<ws::Frame>(&got)) {
    return std::to_string(static_cast<int>(frame->opcode)) + ":" + frame->payload;
  }
  if (const auto* fault = std::get_if<ws::Fault>(&got)) return "fault " + std::to_string(fault->code);
  return "need more";
}

// Everything a reader gives, each `append` followed by every next() up to
// NeedMore or the first fault.
std::vector<std::string> drain(ws::FrameReader& reader, std::string_view bytes) {
  std::vector<std::string> got;
  reader.append(bytes);
  for (;;) {
    auto next = reader.next();
    if (std::holds_alternative<ws::NeedMore>(next)) return got;
    got.push_back(describe(next));
    if (std::holds_alternative<ws::Fault>(next)) return got;
  }
}

// Everything a reader gives for `bytes` appended in pieces of the sizes
// `pieceSize` returns, up to the first fault.
std::vector<std::string> readInPieces(Role sender, std::string_view bytes,
                                      const std::function<std::size_t()>& pieceSize,
                                      std::size_t limit = kLimit) {
  ws::FrameReader reader(sender, limit);
  std::vector<std::string> got;
  while (!bytes.empty()) {
    const std::size_t n = std::min(pieceSize(), bytes.size());
    for (auto& one : drain(reader, bytes.substr(0, n))) got.push_back(std::move(one));
    bytes.remove_prefix(n);
    if (!got.empty() && got.back().starts_with("fault")) return got;
  }
  return got;
}

// The same for `bytes` appended whole, one byte at a time, and in pieces of
// random sizes.
void expectReadInAnyPieces(Role sender, std::string_view bytes, const std::vector<std::string>& expected,
                           std::size_t limit = kLimit) {
  EXPECT_EQ(readInPieces(sender, bytes, [&] { return bytes.size(); }, limit), expected) << "whole";
  EXPECT_EQ(readInPieces(sender, bytes, [] { return 1; }, limit), expected) << "byte by byte";
  std::mt19937 random(13);
  std::uniform_int_distribution<std::size_t> size(1, 300);
  EXPECT_EQ(readInPieces(sender, bytes, [&] { return size(random); }, limit), expected) << "random pieces";
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

std::string roleName(const testing::TestParamInfo<Role>& info) {
  return info.param == Role::client ? "FromAClient" : "FromAServer";
}

// Reading what a peer of either role sends.
class FrameReader : public testing::TestWithParam<Role> {
 protected:
  Role sender() const { return GetParam(); }
  std::string frame(std::uint8_t first, std::string_view payload, SizeForm form = SizeForm::shortest,
                    Masking masking = Masking::asTheRoleSays) const {
    return frameOf(sender(), first, payload, form, masking);
  }
  std::string head(std::uint8_t first, std::uint64_t size, SizeForm form = SizeForm::shortest) const {
    return header(sender(), first, size, form);
  }
};

INSTANTIATE_TEST_SUITE_P(Roles, FrameReader, testing::Values(Role::client, Role::server), roleName);

TEST_P(FrameReader, ReadsFramesOfEverySizeFormInAnyPieces) {
  std::string bytes;
  std::vector<std::string> expected;
  for (std::size_t size : {0, 1, 125, 126, 1000, 65535, 65536, 70001}) {
    const std::string binary = pattern(size);
    const std::string text(size, static_cast<char>('a' + size % 26));
    bytes += frame(0x82, binary) + frame(0x81, text);
    expected.push_back("2:" + binary);
    expected.push_back("1:" + text);
  }
  bytes += frame(0x89, pattern(125)) + frame(0x8A, "") + frame(0x88, closePayload(1000, "bye"));
  expected.insert(expected.end(), {"9:" + pattern(125), "10:", "8:" + closePayload(1000, "bye")});
  expectReadInAnyPieces(sender(), bytes, expected);
}

TEST_P(FrameReader, JoinsFragmentsAroundControlFrames) {
  // "wörld" is cut inside its "ö": only the whole message must be UTF-8.
  const std::string bytes = frame(0x01, "Hello w\xC3") + frame(0x89, "ping") + frame(0x00, "\xB6rl") +
                            frame(0x8A, "") + frame(0x80, "d") + frame(0x02, "\x01\x02") + frame(0x80, "\x03") +
                            frame(0x81, "x");
  expectReadInAnyPieces(sender(), bytes, {"9:ping", "10:", "1:Hello w\xC3\xB6rld", "2:\x01\x02\x03", "1:x"});
}

TEST_P(FrameReader, ReadsMessagesUpToTheLimit) {
  const std::string bytes = frame(0x82, pattern(100)) + frame(0x01, std::string(60, 'a')) + frame(0x89, "") +
                            frame(0x80, std::string(40, 'b'));
  expectReadInAnyPieces(sender(), bytes,
                        {"2:" + pattern(100), "9:", "1:" + std::string(60, 'a') + std::string(40, 'b')}, 100);
}

struct FaultCase {
  const char* name;
  std::string bytes;
  std::uint16_t code;
  std::string readFirst = {};  // a frame read before the fault, if any
};

TEST_P(FrameReader, FailsOnEveryBreachOfTheProtocol) {
  std::vector<FaultCase> cases = {
      {sender() == Role::client ? "unmasked" : "masked", frame(0x81, "hi", SizeForm::shortest, Masking::wrong),
       ws::kProtocolError},
      {"reserved bit 1", frame(0xC1, "hi"), ws::kProtocolError},
      {"reserved bit 3", frame(0x92, "hi"), ws::kProtocolError},
      {"unknown data opcode", frame(0x83, "hi"), ws::kProtocolError},
      {"unknown control opcode", frame(0x8B, ""), ws::kProtocolError},
      {"fragmented ping", frame(0x09, "a") + frame(0x80, "b"), ws::kProtocolError},
      {"ping of 126 bytes", frame(0x89, std::string(126, 'p')), ws::kProtocolError},
      {"close of 126 bytes", frame(0x88, closePayload(1000, std::string(124, 'r'))), ws::kProtocolError},
      {"continuation of nothing", frame(0x80, "hi"), ws::kProtocolError},
      {"continuation after a message's last fragment", frame(0x01, "a") + frame(0x80, "b") + frame(0x00, "c"),
       ws::kProtocolError, "1:ab"},
      {"new message in a fragmented one", frame(0x01, "a") + frame(0x81, "b"), ws::kProtocolError},
      {"16-bit size under 126", frame(0x82, std::string(125, 'x'), SizeForm::bits16), ws::kProtocolError},
      {"64-bit size under 65536", head(0x82, 0xFFFF, SizeForm::bits64), ws::kProtocolError},
      {"64-bit size with its top bit", head(0x82, 0x8000000000010000, SizeForm::bits64), ws::kProtocolError},
      {"message over the limit", head(0x82, 1001), ws::kTooBig},
      {"fragments over the limit", frame(0x01, std::string(600, 'a')) + head(0x80, 401), ws::kTooBig},
      {"text not UTF-8", frame(0x81, "\xC0\x80"), ws::kInvalidText},
      {"fragments not UTF-8", frame(0x01, "a\xE2\x82") + frame(0x80, "b"), ws::kInvalidText},
      {"close of one byte", frame(0x88, "\x03"), ws::kProtocolError},
      {"close reason not UTF-8", frame(0x88, closePayload(1000, "\xED\xA0\x80")), ws::kInvalidText},
  };
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    cases.push_back({"close code", frame(0x88, closePayload(code)), ws::kProtocolError});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name);
    // A ping first: what came before the fault is still read.
    const std::string bytes = frame(0x89, "before") + c.bytes;
    std::vector<std::string> expected = {"9:before"};
    if (!c.readFirst.empty()) expected.push_back(c.readFirst);
    expected.push_back("fault " + std::to_string(c.code));
    expectReadInAnyPieces(sender(), bytes, expected, 1000);

    ws::FrameReader reader(sender(), 1000);
    reader.append(bytes);
    for (std::size_t i = 0; i + 1 < expected.size(); ++i) ASSERT_EQ(describe(reader.next()), expected[i]);
    const auto fault = std::get<ws::Fault>(reader.next());
    EXPECT_FALSE(fault.reason.empty());
    reader.append(frame(0x89, "after"));
    for (int i = 0; i < 2; ++i) {
      const auto again = reader.next();
      ASSERT_TRUE(std::holds_alternative<ws::Fault>(again));
      EXPECT_EQ(std::get<ws::Fault>(again).code, fault.code);
      EXPECT_EQ(std::get<ws::Fault>(again).reason, fault.reason);
    }
  }
}

TEST_P(FrameReader, ReadsCloseFramesWithValidCodes) {
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999}) {
    SCOPED_TRACE(code);
    ws::FrameReader reader(sender(), kLimit);
    reader.append(frame(0x88, closePayload(code, "ça va")));
    const auto got = std::get<ws::Frame>(reader.next());
    EXPECT_EQ(got.opcode, Opcode::close);
    EXPECT_EQ(ws::closeCode(got.payload), code);
  }
  ws::FrameReader reader(sender(), kLimit);
  reader.append(frame(0x88, ""));
  EXPECT_EQ(ws::closeCode(std::get<ws::Frame>(reader.next()).payload), ws::kNoCode);
}

// Text fails at its first byte that no continuation could make valid: the
// bytes are appended in the steps given, and what the reader gives after
// each step is checked, so that a fault that waits for a later step (the
// rest of the message, or of the frame) shows.
struct TextCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::vector<std::string>> after;  // what each step gives
};

TEST_P(FrameReader, FailsTextAtItsFirstInvalidByte) {
  const std::string big(300, 'a');
  const std::vector<TextCase> cases = {
      {"an invalid byte in the first fragment of three",
       {frame(0x01, "ab\xFF"), frame(0x00, "cd"), frame(0x80, "ef")},
       {{"fault 1007"}, {"fault 1007"}, {"fault 1007"}}},
      {"an invalid sequence in the second fragment, a ping after it",
       {frame(0x01, "ab"), frame(0x00, "\xE2\x28") + frame(0x89, "p"), frame(0x80, "ef")},
       {{}, {"fault 1007"}, {"fault 1007"}}},
      {"a sequence cut across fragments",
       {frame(0x01, "a\xE2"), frame(0x00, "\x82"), frame(0x80, "\xAC!")},
       {{}, {}, {"1:a\xE2\x82\xAC!"}}},
      {"a sequence cut at the message's end",
       {frame(0x01, "a"), frame(0x00, "\xF0\x9F"), frame(0x80, "\x98")},
       {{}, {}, {"fault 1007"}}},
      {"an unfragmented message that ends in a cut sequence", {frame(0x81, "abc\xC3")}, {{"fault 1007"}}},
      {"an invalid byte in a frame whose rest has not come",
       {frame(0x81, "ab\xC0" + big).substr(0, header(sender(), 0x81, 303).size() + 3)},
       {{"fault 1007"}}},
      {"a cut sequence at the end of what has come of a frame",
       {frame(0x81, "ab\xE2\x82\xAC" + big).substr(0, header(sender(), 0x81, 305).size() + 4),
        frame(0x81, "ab\xE2\x82\xAC" + big).substr(header(sender(), 0x81, 305).size() + 4)},
       {{}, {"1:ab\xE2\x82\xAC" + big}}},
      {"binary is not text", {frame(0x02, "\xFF"), frame(0x80, "\xC0")}, {{}, {"2:\xFF\xC0"}}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    ws::FrameReader reader(sender(), kLimit);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(drain(reader, c.steps[i]), c.after[i]) << "after step " << i + 1;
    }
    std::string all;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      all += c.steps[i];
      expected.insert(expected.end(), c.after[i].begin(), c.after[i].end());
      if (!expected.empty() && expected.back().starts_with("fault")) break;
    }
    expectReadInAnyPieces(sender(), all, expected);
  }
}

// A frame a role writes is read back as it was by a reader of that role.
TEST_P(FrameReader, ReadsBackWhatItsRoleWrites) {
  std::string bytes;
  std::vector<std::string> expected;
  for (std::size_t size : {0, 1, 125, 126, 65535, 65536, 70001}) {
    bytes += ws::frame(sender(), Opcode::binary, pattern(size), kKey);
    expected.push_back("2:" + pattern(size));
    bytes += ws::frame(sender(), Opcode::text, std::string(size, 'y'), kKey);
    expected.push_back("1:" + std::string(size, 'y'));
  }
  bytes += ws::frame(sender(), Opcode::ping, pattern(125), {1, 2, 3, 4});
  bytes += ws::frame(sender(), Opcode::pong, "", {0, 0, 0, 0});
  bytes += ws::closeFrame(sender(), 4001, std::string(200, 'r'), {9, 8, 7, 6});
  expected.insert(expected.end(), {"9:" + pattern(125), "10:", "8:" + closePayload(4001, std::string(123, 'r'))});
  expectReadInAnyPieces(sender(), bytes, expected);

  // A frame of the other role is refused for its mask.
  const Role other = sender() == Role::client ? Role::server : Role::client;
  ws::FrameReader reader(sender(), kLimit);
  reader.append(ws::frame(other, Opcode::text, "hi", kKey));
  EXPECT_EQ(describe(reader.next()), "fault 1002");
}

// --- Writing ------------------------------------------------------------------

TEST(FrameWriter, GivesTheSizeInTheShortestForm) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, std::string("\x00", 1)},
      {125, "\x7D"},
      {126, std::string("\x7E\x00\x7E", 3)},
      {65535, "\x7E\xFF\xFF"},
      {65536, std::string("\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
      {0x123456789, std::string("\x7F\x00\x00\x00\x01\x23\x45\x67\x89", 9)},
  };
  for (const auto& [size, sizeBytes] : cases) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ws::frameHeader(Role::server, Opcode::binary, size), "\x82" + sizeBytes);
    // A client's: the mask bit set, and the key after the size.
    std::string masked = sizeBytes;
    masked[0] = static_cast<char>(masked[0] | 0x80);
    EXPECT_EQ(ws::frameHeader(Role::client, Opcode::binary, size, kKey),
              "\x82" + masked + std::string(kMask, 4));
    // Parsed back, field by field.
    const std::string bytes = ws::frameHeader(Role::client, Opcode::binary, size, kKey);
    const auto parsed = ws::parseHeader(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->fin);
    EXPECT_EQ(parsed->opcode, 0x2);
    EXPECT_TRUE(parsed->masked);
    EXPECT_EQ(parsed->mask, kKey);
    EXPECT_EQ(parsed->size, size);
    EXPECT_EQ(parsed->length, bytes.size());
    EXPECT_TRUE(parsed->shortestSize());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(ws::parseHeader(std::string_view(bytes).substr(0, cut))) << "cut at " << cut;
    }
  }
  EXPECT_EQ(ws::frame(Role::server, Opcode::text, std::string(126, 't')),
            "\x81\x7E" + std::string("\x00\x7E", 2) + std::string(126, 't'));
  EXPECT_EQ(ws::frame(Role::server, Opcode::pong, "ab"), "\x8A\x02" "ab");
}

TEST(FrameWriter, MasksAClientsPayloadOnly) {
  const std::string payload = "masked payload";
  std::string masked;
  for (std::size_t i = 0; i < payload.size(); ++i) masked += static_cast<char>(payload[i] ^ kMask[i % 4]);
  EXPECT_EQ(ws::frame(Role::client, Opcode::text, payload, kKey),
            "\x81\x8E" + std::string(kMask, 4) + masked);
  EXPECT_EQ(ws::frame(Role::server, Opcode::text, payload, kKey), "\x81\x0E" + payload);

  // Written in place, the same bytes, for payloads of every size form.
  for (std::size_t size : {0, 3, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(size);
    const std::string p = pattern(size);
    for (Role role : {Role::client, Role::server}) {
      std::string out(ws::kMaxHeaderSize + size, '\0');
      out.resize(ws::writeFrame(out.data(), role, Opcode::binary, p, kKey));
      EXPECT_EQ(out, ws::frame(role, Opcode::binary, p, kKey));
    }
    // The header and the payload masked apart, at any offset, make the frame.
    std::string apart = p;
    const std::size_t half = size / 2;
    ws::applyMask(apart.data(), half, kKey);
    ws::applyMask(apart.data() + half, size - half, kKey, half);
    EXPECT_EQ(ws::frameHeader(Role::client, Opcode::binary, size, kKey) + apart,
              ws::frame(Role::client, Opcode::binary, p, kKey));
  }
}

// Frames with any first byte, for peers that play exact scripts.
TEST(FrameWriter, WritesRawFramesAsTold) {
  EXPECT_EQ(ws::rawFrame(0xC1, "x"), "\xC1\x01x");
  EXPECT_EQ(ws::rawFrame(0x09, "p"), "\x09\x01p");
  EXPECT_EQ(ws::rawFrame(0x08, std::string(200, 'c')), "\x08\x7E" + std::string("\x00\xC8", 2) + std::string(200, 'c'));
  EXPECT_EQ(ws::rawFrame(0x81, "ab", &kKey),
            std::string("\x81\x82") + std::string(kMask, 4) + static_cast<char>('a' ^ kMask[0]) +
                static_cast<char>('b' ^ kMask[1]));
  const auto parsed = ws::parseHeader(ws::rawFrame(0x71, "abc"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->fin);
  EXPECT_EQ(parsed->reserved, 7);
  EXPECT_EQ(parsed->opcode, 1);
  EXPECT_FALSE(parsed->masked);
  EXPECT_EQ(parsed->size, 3u);
}

TEST(FrameWriter, CutsACloseReasonAtACharacter) {
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0}, {"bye", 3}, {std::string(123, 'x'), 123}, {std::string(200, 'x'), 123},
      {accents, 122}, {"a" + accents, 123}, {emoji, 120},
  };
  for (const auto& [reason, kept] : cases) {
    SCOPED_TRACE(reason.size());
    const std::string frame = ws::closeFrame(Role::server, 4001, reason);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame[0], '\x88');
    EXPECT_EQ(static_cast<std::size_t>(frame[1]), 2 + kept);
    EXPECT_EQ(ws::closeCode(frame.substr(2)), 4001);
    EXPECT_EQ(frame.substr(4), reason.substr(0, kept));
    // A client's close: the same payload, masked.
    const std::string masked = ws::closeFrame(Role::client, 4001, reason, kKey);
    ASSERT_EQ(masked.size(), frame.size() + 4);
    EXPECT_EQ(static_cast<std::size_t>(masked[1] & 0x7F), 2 + kept);
    std::string payload = masked.substr(6);
    ws::applyMask(payload.data(), payload.size(), kKey);
    EXPECT_EQ(payload, frame.substr(2));
  }
  EXPECT_EQ(ws::closeCode(""), ws::kNoCode);
}

}  // namespace
