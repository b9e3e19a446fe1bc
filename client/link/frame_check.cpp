/*
 * Walks WebSocket frames in a growing buffer and builds the texts and bytes that go with a close.
 * The advance method takes one frame at a time: headerFaults judges the header, a close frame's
 * payload is checked too, and only then does the cleared mark move. What it remembers between
 * calls lets a frame be split at any byte, provided the caller passes the uncleared bytes again
 * with more appended.
 */
#include "link/frame_check.h"

#include <random>
#include <vector>

#include "base/text.h"

namespace {

constexpr int kClose = 0x8;

// Codes 1005, 1006 and 1015 are refused here although closeErrorText names them: they describe how
// a connection ended and must not appear in a frame.
bool isValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}


// The faults of the frame header starting with `b0`, `b1`; updates whether a
// fragmented message is under way.
std::string headerFaults(uint8_t b0, uint8_t b1, bool& messageDone) {
  std::vector<std::string> faults;
  if (b0 & 0x40) faults.push_back("RSV1 set");
  if (b0 & 0x20) faults.push_back("RSV2 set");
  if (b0 & 0x10) faults.push_back("RSV3 set");
  bool fin = b0 & 0x80;
  int opcode = b0 & 0x0F;
  switch (opcode) {
    case 0x8:
    case 0x9:
    case 0xA:
      // Lengths 126 and 127 announce a longer length field, which control frames may not use. This
      // also bounds the wait for a whole close frame in advance.
      if ((b1 & 0x7F) > 125) faults.push_back("len > 125 for control");
      if (!fin) faults.push_back("FIN not set on control");
      break;
    case 0x1:
    case 0x2:
      if (!messageDone) faults.push_back("data before FIN");
      // Control frames never reach this assignment, so a ping between two fragments leaves the
      // fragmented message under way.
      messageDone = fin;
      break;
    case 0x0:
      if (messageDone) faults.push_back("continuation after FIN");
      messageDone = fin;
      break;
    default:
      faults.push_back("bad opcode " + std::to_string(opcode));
  }
  if (b1 & 0x80) faults.push_back("bad MASK");  // the service never masks
  std::string text;
  for (const std::string& f : faults) text += (text.empty() ? "" : ", ") + f;
  return text;
}

}  // namespace

std::optional<std::string> FrameCheck::advance(std::string& pending, size_t& cleared) {
  for (;;) {
    size_t avail = pending.size() - cleared;
    if (payloadLeft_ > 0) {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(payloadLeft_, avail));
      // With 10 payload bytes due and 4 present, 4 are cleared and 6 stay due for the next call.
      cleared += n;
      payloadLeft_ -= n;
      if (payloadLeft_ > 0) return std::nullopt;
      continue;
    }
    if (avail < 2) return std::nullopt;
    auto b0 = static_cast<uint8_t>(pending[cleared]);
    auto b1 = static_cast<uint8_t>(pending[cleared + 1]);
    // A copy, because an incomplete header is judged again on the next call. Had 0x01 0x7E already
    // changed the member, the retry would report "data before FIN".
    bool messageDone = messageDone_;
    std::string faults = headerFaults(b0, b1, messageDone);
    if (!faults.empty()) return faults;
    size_t len7 = b1 & 0x7F;
    size_t headerLength = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (avail < headerLength) return std::nullopt;
    std::uint64_t length = len7;
    if (len7 >= 126) {
      // The longer lengths are big-endian: 126, 0x01, 0x2C gives 1 * 256 + 44 = 300.
      length = 0;
      for (size_t k = 2; k < headerLength; ++k)
        length = (length << 8) | static_cast<uint8_t>(pending[cleared + k]);
    }
    if ((b0 & 0x0F) == kClose) {  // control frames are short: wait for all of it
      if (avail < headerLength + length) return std::nullopt;
      CloseFrame close;
      if (length == 1) {
        pending[cleared + 1] = 0;  // as if it had no payload at all
        // The header is 2 bytes here, so this removes the payload byte and the next frame moves up
        // to follow the header directly.
        pending.erase(cleared + 2, 1);
        length = 0;
      } else if (length >= 2) {
        std::string_view payload(pending.data() + cleared + headerLength, length);
        // The casts keep bytes above 0x7F from being sign-extended: 0x03 0xE8 gives 768 + 232 =
        // 1000.
        close.code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        close.reason = payload.substr(2);
        if (!isValidCloseCode(close.code)) return "bad close code " + std::to_string(close.code);
        if (!isValidUTF8(close.reason)) return "invalid utf8 payload in close frame";
      }
      close_ = std::move(close);
    }
    messageDone_ = messageDone;
    cleared += headerLength;
    payloadLeft_ = length;
  }
}

std::string closeErrorText(int code, std::string_view reason) {
  static const struct {
    int code;
    const char* name;
  } kNames[] = {
      {1000, "normal"},           {1001, "going away"},
      {1002, "protocol error"},   {1003, "unsupported data"},
      {1005, "no status"},        {1006, "abnormal closure"},
      {1007, "invalid payload data"}, {1008, "policy violation"},
      {1009, "message too big"},  {1010, "mandatory extension missing"},
      {1011, "internal server error"}, {1015, "TLS handshake error"},
  };
  std::string text = "websocket: close " + std::to_string(code);
  for (const auto& n : kNames)
    if (n.code == code) text += std::string(" (") + n.name + ")";
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

std::string clientCloseFrame(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  // The two code bytes count towards the limit, which leaves 123 for the reason. A larger size
  // would also spill out of the 7-bit length written below.
  if (payload.size() > 125) payload.resize(125);
  static std::mt19937 masks{std::random_device{}()};
  uint32_t mask = masks();
  std::string frame;
  frame += static_cast<char>(0x88);
  frame += static_cast<char>(0x80 | payload.size());
  for (int k = 0; k < 4; ++k) frame += static_cast<char>((mask >> (8 * k)) & 0xFF);
  // The mask sits at frame[2] to frame[5] and stays there while the frame grows, so it can be read
  // back from the frame itself.
  for (size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ frame[2 + i % 4]);
  return frame;
}
