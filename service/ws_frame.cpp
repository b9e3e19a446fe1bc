/*
 * Turns the bytes a client sends into whole messages and control frames, and builds the frames
 * that go back. After each append(), a caller calls next() until it gives NeedMore; next() parses
 * at readFrom_ in pending_ and gathers fragments in message_, while messageOpcode_ keeps the type
 * that the first fragment gave. The first breach of the protocol is stored in fault_, after which
 * append() drops its input and next() only repeats the fault. The writing functions keep no state.
 */
#include "ws_frame.h"

#include <algorithm>
#include <utility>

namespace ws {

namespace {

constexpr std::size_t kControlPayloadMax = 125;

bool isControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Turning away 0x3..0x7 and 0xB..0xF here means that next() casts to Opcode only values the enum
// names.
bool isKnown(std::uint8_t op) {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

// Codes a peer may send in a close frame: those defined for use on the wire
// and the ranges left to libraries and applications.
bool isValidCloseCode(std::uint16_t code) {
  // 1005 lies outside these ranges, so a code read from a peer's close frame can't be confused
  // with kNoCode.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Where char is signed, a byte such as 0xFF would otherwise be sign-extended and spoil the shifts
// and range checks.
std::uint8_t byteAt(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

}  // namespace

void FrameReader::append(std::string_view bytes) {
  if (fault_) return;
  pending_.append(bytes);
}

std::variant<NeedMore, Frame, Fault> FrameReader::next() {
  if (fault_) return *fault_;
  // The reasons passed here are string literals, so the view kept in fault_ stays valid.
  auto fail = [this](std::uint16_t code, std::string_view reason) {
    fault_ = Fault{code, reason};
    pending_ = std::string();
    message_ = std::string();
    return *fault_;
  };
  // What the bytes hold so far is not a whole frame: keep only those bytes,
  // and nothing at all when there are none.
  auto needMore = [this] {
    if (readFrom_ == pending_.size()) {
      pending_ = std::string();
    } else {
      // Frames already read are only skipped through readFrom_; their bytes are erased here, once
      // for the whole batch, so that the rest isn't moved for each frame.
      pending_.erase(0, readFrom_);
    }
    readFrom_ = 0;
    return NeedMore{};
  };

  for (;;) {
    std::string_view in = std::string_view(pending_).substr(readFrom_);
    if (in.size() < 2) return needMore();
    const bool fin = (byteAt(in, 0) & 0x80) != 0;
    if ((byteAt(in, 0) & 0x70) != 0) return fail(kProtocolError, "reserved bits set");
    const std::uint8_t rawOpcode = byteAt(in, 0) & 0x0F;
    if (!isKnown(rawOpcode)) return fail(kProtocolError, "unknown opcode");
    const auto opcode = static_cast<Opcode>(rawOpcode);
    if ((byteAt(in, 1) & 0x80) == 0) return fail(kProtocolError, "frame not masked");
    const std::uint8_t shortSize = byteAt(in, 1) & 0x7F;
    if (isControl(opcode)) {
      if (!fin) return fail(kProtocolError, "fragmented control frame");
      // 126 and 127 announce a longer size field, so a control frame that passes this check never
      // reaches the branches for extended sizes.
      if (shortSize > kControlPayloadMax) return fail(kProtocolError, "control frame too long");
    } else if (opcode == Opcode::continuation) {
      if (!messageOpcode_) return fail(kProtocolError, "continuation of no message");
    } else if (messageOpcode_) {
      return fail(kProtocolError, "new message before the last one ended");
    }

    // The payload's size, in the fewest bytes that hold it.
    std::size_t headerSize = 2;
    std::uint64_t size = shortSize;
    if (shortSize == 126) {
      headerSize = 4;
      if (in.size() < headerSize) return needMore();
      size = (std::uint64_t{byteAt(in, 2)} << 8) | byteAt(in, 3);
      if (size < 126) return fail(kProtocolError, "size not in its shortest form");
    } else if (shortSize == 127) {
      headerSize = 10;
      if (in.size() < headerSize) return needMore();
      // size still holds the marker 127, which must go before eight bytes are shifted in.
      size = 0;
      for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | byteAt(in, i);
      if (size >> 63) return fail(kProtocolError, "size out of range");
      if (size <= 0xFFFF) return fail(kProtocolError, "size not in its shortest form");
    }
    // With a limit of 1000 and 600 bytes gathered, 400 are left, so a fragment announcing 401
    // fails on its header alone. The min keeps the subtraction from wrapping.
    if (!isControl(opcode) && size > limit_ - std::min(limit_, message_.size())) {
      return fail(kTooBig, "message too big");
    }
    const std::size_t maskAt = headerSize;
    headerSize += 4;
    // The header's length is checked first so that the subtraction can't wrap. readFrom_ hasn't
    // moved yet, so the next call parses this header again.
    if (in.size() < headerSize || in.size() - headerSize < size) return needMore();

    std::string payload(in.substr(headerSize, size));
    // in is a view into pending_, so unmasking must be done before pending_ is replaced below.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[maskAt + i % 4];
    readFrom_ += headerSize + size;
    if (readFrom_ == pending_.size()) {
      pending_ = std::string();
      readFrom_ = 0;
    }

    if (opcode == Opcode::close) {
      if (payload.size() == 1) return fail(kProtocolError, "close frame of one byte");
      if (payload.size() >= 2 && !isValidCloseCode(closeCode(payload))) {
        return fail(kProtocolError, "invalid close code");
      }
      if (payload.size() > 2 && !isUtf8(std::string_view(payload).substr(2))) {
        return fail(kInvalidText, "close reason not UTF-8");
      }
    }
    // Returning before message_ and messageOpcode_ are touched lets a ping arrive between two
    // fragments without disturbing them.
    if (isControl(opcode)) return Frame{opcode, std::move(payload)};

    // A data frame: a whole message, or one fragment of it.
    Opcode messageOpcode = opcode;
    if (opcode == Opcode::continuation || !fin) {
      if (opcode != Opcode::continuation) messageOpcode_ = opcode;
      message_ += payload;
      if (!fin) continue;  // the next fragment may be here already
      messageOpcode = *messageOpcode_;
      messageOpcode_.reset();
      // Leaves message_ empty for the next fragmented message.
      payload = std::exchange(message_, std::string());
    }
    if (messageOpcode == Opcode::text && !isUtf8(payload)) {
      return fail(kInvalidText, "text not UTF-8");
    }
    return Frame{messageOpcode, std::move(payload)};
  }
}

std::string serverFrameHeader(Opcode opcode, std::size_t size) {
  std::string header;
  header += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  if (size < 126) {
    header += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    header += static_cast<char>(126);
    header += static_cast<char>(size >> 8);
    header += static_cast<char>(size & 0xFF);
  } else {
    header += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      header += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
    }
  }
  return header;
}

std::string serverFrame(Opcode opcode, std::string_view payload) {
  std::string frame = serverFrameHeader(opcode, payload.size());
  frame += payload;
  return frame;
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
  // Two of the 125 bytes go to the code, leaving 123. A reason of two-byte characters has a
  // continuation byte at offset 123, so it is cut to 122. When everything fits, the loop stops
  // before reading past the end.
  std::size_t fits = std::min(reason.size(), kControlPayloadMax - 2);
  // Back off to the start of a character, so the reason stays UTF-8.
  while (fits < reason.size() && fits > 0 && (byteAt(reason, fits) & 0xC0) == 0x80) --fits;
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, fits);
  return serverFrame(Opcode::close, payload);
}

std::uint16_t closeCode(std::string_view payload) {
  if (payload.size() < 2) return kNoCode;
  return static_cast<std::uint16_t>((byteAt(payload, 0) << 8) | byteAt(payload, 1));
}

bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byteAt(text, i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence's length, and the range its second byte must fall in
    // (which rules out overlong forms, surrogates and code points past
    // U+10FFFF); the bytes after the second are 0x80..0xBF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Checked before the later bytes are read; i is below the size, so the subtraction can't wrap.
    if (text.size() - i < length) return false;
    const std::uint8_t second = byteAt(text, i + 1);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((byteAt(text, i + k) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace ws
