/*
 * Feeds hand-built frames to FrameCheck and compares how far the cleared mark moves, which fault
 * is reported and what is kept of a close frame. The remaining tests pin the exact close error
 * texts and undo the mask of an outgoing close frame to read its payload. Each FrameCheck test
 * uses a new checker, since its state carries over from one call to the next.
 */
#include "link/frame_check.h"

#include <gtest/gtest.h>

#include "testing/scripted_peer.h"

namespace {

TEST(FrameCheck, ClearsFramesAsTheirBytesArrive) {
  // A fragmented text message, a ping between its fragments, then a close.
  std::string stream = wire::frame(0x01, "Slide") + wire::ping("p") + wire::frame(0x80, "Next") +
                       wire::close(1000, "bye");
  FrameCheck check;
  std::string pending;
  size_t cleared = 0;
  // Byte by byte: a header is cleared only once whole, a close frame only
  // with its payload.
  for (char c : stream) {
    pending += c;
    ASSERT_EQ(check.advance(pending, cleared), std::nullopt);
    // One byte short, everything before the close frame is cleared but not even the close frame's
    // header.
    if (pending.size() == stream.size() - 1) {  // the close frame lacks its last byte
      EXPECT_EQ(cleared, stream.size() - wire::close(1000, "bye").size());
    }
  }
  EXPECT_EQ(cleared, stream.size());
  ASSERT_TRUE(check.closeFrame());
  EXPECT_EQ(check.closeFrame()->code, 1000);
  EXPECT_EQ(check.closeFrame()->reason, "bye");
}

TEST(FrameCheck, LongLengthsAreRead) {
  std::string big(70000, 'x');
  // 300 needs the 2-byte length field and 70000, being above 65535, the 8-byte one. The short last
  // frame shows that both lengths were read right: a wrong one would move the place where its
  // header is looked for.
  std::string stream = wire::text(std::string(300, 'y')) + wire::binary(big) + wire::text("z");
  FrameCheck check;
  size_t cleared = 0;
  ASSERT_EQ(check.advance(stream, cleared), std::nullopt);
  EXPECT_EQ(cleared, stream.size());
}

TEST(FrameCheck, ACloseWithOneBytePayloadCountsAsNoCode) {
  std::string pending = wire::frame(0x88, "x");
  FrameCheck check;
  size_t cleared = 0;
  ASSERT_EQ(check.advance(pending, cleared), std::nullopt);
  // The buffer itself must change, since its bytes are what gets handed on.
  EXPECT_EQ(pending, wire::closeWithoutCode());
  EXPECT_EQ(cleared, pending.size());
  EXPECT_EQ(check.closeFrame()->code, 1005);
}

TEST(FrameCheck, NothingPastAViolationIsCleared) {
  // 0xC1 is a whole text frame (0x81) with the RSV1 bit (0x40) added.
  std::string pending = wire::text("ok") + wire::frame(0xC1, "bad") + wire::text("never");
  FrameCheck check;
  size_t cleared = 0;
  EXPECT_EQ(check.advance(pending, cleared), "RSV1 set");
  EXPECT_EQ(cleared, wire::text("ok").size());
}

TEST(CloseErrorText, NamesTheKnownCodes) {
  EXPECT_EQ(closeErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(closeErrorText(1001, "bye"), "websocket: close 1001 (going away): bye");
  EXPECT_EQ(closeErrorText(1006, "unexpected EOF"), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(closeErrorText(1015, ""), "websocket: close 1015 (TLS handshake error)");
  // 1012 is accepted from a peer but has no name, so the parentheses are left out.
  EXPECT_EQ(closeErrorText(1012, ""), "websocket: close 1012");
  EXPECT_EQ(closeErrorText(4000, "custom"), "websocket: close 4000: custom");
}

TEST(ClientCloseFrame, IsMaskedAndCutTo125Bytes) {
  std::string frame = clientCloseFrame(1002, std::string(200, 'r'));
  ASSERT_EQ(frame.size(), 2u + 4 + 125);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x88);
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0x80 | 125);
  std::string payload;
  // The payload starts at 6, after two header bytes and four mask bytes; applying the same mask
  // again restores it.
  for (size_t i = 0; i < 125; ++i) payload += static_cast<char>(frame[6 + i] ^ frame[2 + i % 4]);
  // 1002 is 0x03EA; of the 200 reason bytes, 125 - 2 = 123 remain.
  EXPECT_EQ(payload, "\x03\xea" + std::string(123, 'r'));
}

}  // namespace
