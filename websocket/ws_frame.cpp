/*
 * Encodes and decodes WebSocket frames, and turns one peer's byte stream into messages, control
 * frames or a single lasting fault. The frame writers share writeHeader, where a null key pointer
 * is what makes a frame unmasked. On the reading side append only queues bytes; next judges the
 * first two bytes, then the whole header, then the payload, text even while it is still arriving.
 * Each call yields at most one frame, so the caller repeats it until NeedMore or a fault comes
 * back.
 */
#include "ws_frame.h"

#include <algorithm>
#include <utility>

namespace ws {

namespace {

bool isControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Checked before the raw nibble is cast to Opcode, so next handles only named values; 0x3 to 0x7
// and 0xB to 0xF are refused.
bool isKnown(std::uint8_t op) {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

// Codes a peer may send in a close frame: those defined for use on the wire
// and the ranges left to libraries and applications.
bool isValidCloseCode(std::uint16_t code) {
  // 1004 to 1006 fall in the gap, so a peer cannot send kNoCode (1005) as if it were a real code.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// The cast matters where char is signed: a byte such as 0x81 would otherwise widen to a negative
// number and spoil the shifts and comparisons.
std::uint8_t byteAt(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Gives `text` the payload bytes `masked`, the first of them byte `offset`
// of a payload masked with `key`, unmasked a stretch at a time so that the
// bytes are not copied whole.
bool feedUnmasked(Utf8Validator& text, std::string_view masked, const MaskKey& key,
                  std::uint64_t offset) {
  char stretch[256];
  while (!masked.empty()) {
    const std::size_t n = std::min(masked.size(), sizeof stretch);
    std::copy_n(masked.data(), n, stretch);
    applyMask(stretch, n, key, offset);
    if (!text.feed(std::string_view(stretch, n))) return false;
    masked.remove_prefix(n);
    // Keeps the key in phase when the payload resumes midway: a piece starting at offset 6 begins
    // with key[2], not key[0].
    offset += n;
  }
  return true;
}

constexpr std::uint8_t finalByte(Opcode op) {
  return static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
}

}  // namespace

// --- The wire format --------------------------------------------------------

bool Header::shortestSize() const {
  // 125 needs no extended field, 126 and 65535 need 2 bytes, 65536 needs 8.
  return sizeBytes == (size < 126 ? 0 : size <= 0xFFFF ? 2 : 8);
}

std::optional<Header> parseHeader(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  Header h;
  const std::uint8_t first = byteAt(bytes, 0);
  const std::uint8_t second = byteAt(bytes, 1);
  h.fin = (first & 0x80) != 0;
  h.reserved = (first >> 4) & 0x7;
  h.opcode = first & 0x0F;
  h.masked = (second & 0x80) != 0;
  const std::uint8_t shortSize = second & 0x7F;
  h.sizeBytes = shortSize == 126 ? 2 : shortSize == 127 ? 8 : 0;
  // The first two bytes settle the header's full length. For 81 FE 01 00 and a key, the low seven
  // bits of FE are 126, so sizeBytes is 2, length is 2 + 2 + 4 = 8, and size is read as 0x0100 =
  // 256.
  h.length = 2 + h.sizeBytes + (h.masked ? 4 : 0);
  if (bytes.size() < h.length) return std::nullopt;
  h.size = shortSize;
  if (h.sizeBytes > 0) {
    h.size = 0;
    for (std::size_t i = 0; i < h.sizeBytes; ++i) h.size = (h.size << 8) | byteAt(bytes, 2 + i);
  }
  if (h.masked) {
    for (std::size_t i = 0; i < 4; ++i) h.mask[i] = byteAt(bytes, 2 + h.sizeBytes + i);
  }
  return h;
}

std::size_t writeHeader(char* out, std::uint8_t first, std::uint64_t size, const MaskKey* mask) {
  std::size_t n = 0;
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  out[n++] = static_cast<char>(first);
  if (size < 126) {
    out[n++] = static_cast<char>(maskBit | size);
  } else if (size <= 0xFFFF) {
    out[n++] = static_cast<char>(maskBit | 126);
    out[n++] = static_cast<char>(size >> 8);
    out[n++] = static_cast<char>(size & 0xFF);
  } else {
    out[n++] = static_cast<char>(maskBit | 127);
    // Most significant byte first, as the wire wants: 65536 goes out as 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<char>((size >> shift) & 0xFF);
  }
  if (mask) {
    for (std::uint8_t b : *mask) out[n++] = static_cast<char>(b);
  }
  return n;
}

void applyMask(char* data, std::size_t size, const MaskKey& key, std::uint64_t offset) {
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[(offset + i) % 4]);
  }
}

std::string rawFrame(std::uint8_t first, std::string_view payload, const MaskKey* mask) {
  // Sized for the longest header and trimmed afterwards: 5 masked bytes start as 19, take a 6-byte
  // header and end as 11.
  std::string out(kMaxHeaderSize + payload.size(), '\0');
  const std::size_t header = writeHeader(out.data(), first, payload.size(), mask);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
  if (mask) applyMask(out.data() + header, payload.size(), *mask);
  out.resize(header + payload.size());
  return out;
}

// --- Frames as a role writes them -------------------------------------------

std::string frameHeader(Role sender, Opcode opcode, std::uint64_t size, const MaskKey& key) {
  char out[kMaxHeaderSize];
  const std::size_t n =
      writeHeader(out, finalByte(opcode), size, sender == Role::client ? &key : nullptr);
  return std::string(out, n);
}

std::string frame(Role sender, Opcode opcode, std::string_view payload, const MaskKey& key) {
  return rawFrame(finalByte(opcode), payload, sender == Role::client ? &key : nullptr);
}

std::size_t writeFrame(char* out, Role sender, Opcode opcode, std::string_view payload,
                       const MaskKey& key) {
  const bool masked = sender == Role::client;
  const std::size_t header = writeHeader(out, finalByte(opcode), payload.size(), masked ? &key : nullptr);
  std::copy(payload.begin(), payload.end(), out + header);
  if (masked) applyMask(out + header, payload.size(), key);
  return header + payload.size();
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
  // The code takes 2 of the 125 bytes, leaving 123 for the reason. With 122 ASCII letters and then
  // a two-byte character, byte 123 is a continuation byte, so the cut moves back to 122 and drops
  // the character whole. When the entire reason fits, the loop's first test stops it from reading
  // past the end.
  std::size_t fits = std::min(reason.size(), kControlPayloadMax - 2);
  // Back off to the start of a character, so the reason stays UTF-8.
  while (fits < reason.size() && fits > 0 && (byteAt(reason, fits) & 0xC0) == 0x80) --fits;
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason.substr(0, fits);
  return payload;
}

std::string closeFrame(Role sender, std::uint16_t code, std::string_view reason, const MaskKey& key) {
  return frame(sender, Opcode::close, closePayload(code, reason), key);
}

std::uint16_t closeCode(std::string_view payload) {
  if (payload.size() < 2) return kNoCode;
  return static_cast<std::uint16_t>((byteAt(payload, 0) << 8) | byteAt(payload, 1));
}

// --- Reading a peer ---------------------------------------------------------

void FrameReader::append(std::string_view bytes) {
  // Nothing is read after a fault, so later bytes are dropped rather than piling up in the buffer
  // that fail released.
  if (fault_) return;
  pending_.append(bytes);
}

std::variant<NeedMore, Frame, Fault> FrameReader::next() {
  if (fault_) return *fault_;
  // Fault holds only a view of the reason and is kept for later calls, so reasons passed here must
  // outlive the reader; string literals do.
  auto fail = [this](std::uint16_t code, std::string_view reason) {
    fault_ = Fault{code, reason};
    pending_ = std::string();
    message_ = std::string();
    return *fault_;
  };
  // What the bytes hold so far is not a whole frame: keep only those bytes,
  // and nothing at all when there are none.
  auto needMore = [this] {
    // Frames already read are skipped through readFrom_ and erased only here, so a batch of small
    // frames moves the leftover bytes once. Assigning a new string, unlike clear, is meant to give
    // the capacity back.
    if (readFrom_ == pending_.size()) {
      pending_ = std::string();
    } else {
      pending_.erase(0, readFrom_);
    }
    readFrom_ = 0;
    return NeedMore{};
  };
  constexpr std::string_view notUtf8 = "text not UTF-8";

  for (;;) {
    std::string_view in = std::string_view(pending_).substr(readFrom_);
    if (in.size() < 2) return needMore();
    // What the first two bytes tell is judged before the rest of the
    // header comes.
    const bool fin = (byteAt(in, 0) & 0x80) != 0;
    if ((byteAt(in, 0) & 0x70) != 0) return fail(kProtocolError, "reserved bits set");
    const std::uint8_t rawOpcode = byteAt(in, 0) & 0x0F;
    if (!isKnown(rawOpcode)) return fail(kProtocolError, "unknown opcode");
    const auto opcode = static_cast<Opcode>(rawOpcode);
    const bool masked = (byteAt(in, 1) & 0x80) != 0;
    if (sender_ == Role::client && !masked) return fail(kProtocolError, "frame not masked");
    if (sender_ == Role::server && masked) return fail(kProtocolError, "frame masked");
    const std::uint8_t shortSize = byteAt(in, 1) & 0x7F;
    if (isControl(opcode)) {
      if (!fin) return fail(kProtocolError, "fragmented control frame");
      // A short size of 126 or 127 announces an extended field, so an overlong control frame is
      // refused before that field arrives.
      if (shortSize > kControlPayloadMax) return fail(kProtocolError, "control frame too long");
    } else if (opcode == Opcode::continuation) {
      if (!messageOpcode_) return fail(kProtocolError, "continuation of no message");
    } else if (messageOpcode_) {
      return fail(kProtocolError, "new message before the last one ended");
    }

    const std::optional<Header> header = parseHeader(in);
    if (!header) return needMore();
    const std::uint64_t size = header->size;
    if (size >> 63) return fail(kProtocolError, "size out of range");
    if (!header->shortestSize()) return fail(kProtocolError, "size not in its shortest form");
    // Subtracting from the limit avoids a sum that could wrap. With a limit of 1000 and 600 bytes
    // joined so far, a fragment of 400 passes and one of 401 fails.
    if (!isControl(opcode) && size > limit_ - std::min(limit_, message_.size())) {
      return fail(kTooBig, "message too big");
    }
    const bool isText = opcode == Opcode::text ||
                        (opcode == Opcode::continuation && messageOpcode_ == Opcode::text);
    const std::size_t arrived = in.size() - header->length;
    if (arrived < size) {
      // Text is judged as it comes, though its frame has not ended.
      if (isText && arrived > checked_) {
        // The bytes in pending_ stay masked; checked_ marks how far text_ has seen them. If 4 of
        // 10 bytes have come, bytes 0 to 3 are fed; when 7 are there, only 4 to 6 are, with the
        // key continued at offset 4.
        const std::string_view piece = in.substr(header->length + checked_, arrived - checked_);
        if (!feedUnmasked(text_, piece, header->mask, checked_)) return fail(kInvalidText, notUtf8);
        checked_ = arrived;
      }
      return needMore();
    }

    // Copied out before pending_ may be released below, after which `in` would dangle.
    std::string payload(in.substr(header->length, size));
    if (header->masked) applyMask(payload.data(), payload.size(), header->mask);
    readFrom_ += header->length + size;
    if (readFrom_ == pending_.size()) {
      pending_ = std::string();
      readFrom_ = 0;
    }

    if (opcode == Opcode::close) {
      if (payload.size() == 1) return fail(kProtocolError, "close frame of one byte");
      if (payload.size() >= 2 && !isValidCloseCode(closeCode(payload))) {
        return fail(kProtocolError, "invalid close code");
      }
      // Judged by a separate validator, since text_ may hold the state of a fragmented message
      // that this close frame interrupts.
      if (payload.size() > 2 && !isUtf8(std::string_view(payload).substr(2))) {
        return fail(kInvalidText, "close reason not UTF-8");
      }
    }
    // Control frames may come between fragments, so they leave messageOpcode_, message_ and text_
    // as they are.
    if (isControl(opcode)) return Frame{opcode, std::move(payload)};

    // A data frame: a whole message, or one fragment of it.
    if (isText) {
      const bool valid = text_.feed(std::string_view(payload).substr(checked_));
      checked_ = 0;
      // Completeness is asked only of the final fragment: E2 82 may end one fragment and AC open
      // the next.
      if (!valid || (fin && !text_.complete())) return fail(kInvalidText, notUtf8);
      if (fin) text_.reset();
    }
    Opcode messageOpcode = opcode;
    // An unfragmented message skips message_ and is returned straight from its payload. Otherwise
    // the first fragment's opcode is remembered, because continuations do not carry the message's
    // type.
    if (opcode == Opcode::continuation || !fin) {
      if (opcode != Opcode::continuation) messageOpcode_ = opcode;
      message_ += payload;
      if (!fin) continue;  // the next fragment may be here already
      messageOpcode = *messageOpcode_;
      messageOpcode_.reset();
      payload = std::exchange(message_, std::string());
    }
    return Frame{messageOpcode, std::move(payload)};
  }
}

}  // namespace ws
