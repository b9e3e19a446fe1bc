// WebSocket frames (RFC 6455) as the service reads them from its peers and
// writes them to them, with no extensions. Beast still does the opening
// handshake; what follows it is this small layer, so that a connection that
// is idle holds no read buffer and no pending read of Beast's (a few KiB
// each, for every one of the service's connections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Close codes the service sends when a peer breaks the protocol.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidText = 1007;  // a text message that is not UTF-8
constexpr std::uint16_t kTooBig = 1009;       // a message over the reader's limit
// What a close frame with no code stands for.
constexpr std::uint16_t kNoCode = 1005;

// One thing a peer sent: a whole data message (text or binary, its
// fragments joined) or a control frame (close, ping, pong) with its payload,
// unmasked.
struct Frame {
  Opcode opcode;
  std::string payload;
};

// Why the connection must be failed: the close code to send and its reason.
struct Fault {
  std::uint16_t code;
  std::string_view reason;
};

// Nothing whole has arrived yet.
struct NeedMore {};

// Reads what one client peer sends, in pieces of any size as they arrive.
// Client frames must be masked; a data message of more than `messageLimit`
// bytes (its fragments together) is a fault, found from its frame headers
// before its payload arrives. Holds no memory of its own between frames.
class FrameReader {
 public:
  explicit FrameReader(std::size_t messageLimit) : limit_(messageLimit) {}

  // Adds bytes read from the peer.
  void append(std::string_view bytes);

  // The next frame that the bytes appended so far complete, NeedMore, or the
  // first fault; after a fault, every call returns that fault again.
  std::variant<NeedMore, Frame, Fault> next();

 private:
  std::size_t limit_;
  std::string pending_;        // bytes appended and not yet read
  std::size_t readFrom_ = 0;   // where in pending_ the next frame starts
  std::string message_;        // the fragments so far of a data message
  std::optional<Opcode> messageOpcode_;  // set while a fragmented message is open
  std::optional<Fault> fault_;
};

// A frame as the service sends it: final and unmasked. `payload` must be at
// most 125 bytes for a control frame.
std::string serverFrame(Opcode opcode, std::string_view payload);

// Just the header of a final, unmasked frame of `size` bytes of payload.
std::string serverFrameHeader(Opcode opcode, std::size_t size);

// A close frame with `code` and `reason`; the reason is cut, at a character
// boundary, to what fits in a control frame.
std::string closeFrame(std::uint16_t code, std::string_view reason);

// The code of a close frame's payload (read by FrameReader, so valid), or
// kNoCode when it has none.
std::uint16_t closeCode(std::string_view payload);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool isUtf8(std::string_view text);

}  // namespace ws
