// WebSocket frames (RFC 6455), with no extensions, as either end writes and
// reads them once the opening handshake is done. A server's frames go
// unmasked and a client's masked, and each end reads what the other role
// sends with the checks that role's frames must pass: the service reads its
// clients with it and the benchmark's load generator its server, and the
// client's scripted pairing service writes a server's frames with it and
// sees the client's as they came.
//
// Three layers: the wire format as it is, with no judgement (for peers that
// must write or see exact bytes); whole frames as a role writes them; and
// the reader of one peer's frames, which joins a message's fragments and
// fails the connection on the first byte that breaks the protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utf8_validator.h"

namespace ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Who sends the frames in question.
enum class Role : std::uint8_t { server, client };

// Close codes an endpoint sends when its peer breaks the protocol.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidText = 1007;  // a text message that is not UTF-8
constexpr std::uint16_t kTooBig = 1009;       // a message over the reader's limit
// What a close frame with no code stands for.
constexpr std::uint16_t kNoCode = 1005;

// The most a control frame (close, ping, pong) may carry.
constexpr std::size_t kControlPayloadMax = 125;
// The longest header: 2 bytes, 8 of size, 4 of mask key.
constexpr std::size_t kMaxHeaderSize = 14;

// The key a client masks a frame's payload with. It is there against
// proxies that would take the payload for something else, so it must be
// one the payload's author cannot guess; zeros are valid on the wire.
using MaskKey = std::array<std::uint8_t, 4>;

// --- The wire format --------------------------------------------------------

// A frame's header as it is on the wire.
struct Header {
  bool fin = false;
  std::uint8_t reserved = 0;  // the three RSV bits, 0..7
  std::uint8_t opcode = 0;    // as sent, known or not
  bool masked = false;
  MaskKey mask{};             // zeros when not masked
  std::uint64_t size = 0;     // of the payload
  std::size_t sizeBytes = 0;  // of the extended size field: 0, 2 or 8
  std::size_t length = 0;     // of the whole header: 2 to kMaxHeaderSize

  // Whether the size took the fewest bytes that hold it, as it must.
  bool shortestSize() const;
};

// The header at the start of `bytes`, or nullopt while they end before it
// does (the payload need not have come).
std::optional<Header> parseHeader(std::string_view bytes);

// Writes a header to `out`, which has room for kMaxHeaderSize bytes: its
// first byte as given (FIN, the reserved bits and the opcode, whatever they
// are), the size in its shortest form, and the mask key when there is one.
// Returns its length.
std::size_t writeHeader(char* out, std::uint8_t first, std::uint64_t size,
                        const MaskKey* mask = nullptr);

// Masks or unmasks `size` bytes of a payload (the same XOR both ways), the
// first of them being byte `offset` of the payload.
void applyMask(char* data, std::size_t size, const MaskKey& key, std::uint64_t offset = 0);

// A frame with any first byte, its payload masked with `mask` when given:
// for peers that must send exactly what a test says, faults included.
std::string rawFrame(std::uint8_t first, std::string_view payload, const MaskKey* mask = nullptr);

// --- Frames as a role writes them -------------------------------------------
// Each is final (FIN set), with no reserved bits; `key` masks a client's
// frame and is not used for a server's. A control frame's payload must be
// at most kControlPayloadMax bytes.

// Just the header, for a payload of `size` bytes sent after it (a client's
// masked with `key` by the caller, see applyMask).
std::string frameHeader(Role sender, Opcode opcode, std::uint64_t size, const MaskKey& key = {});

// A whole frame.
std::string frame(Role sender, Opcode opcode, std::string_view payload, const MaskKey& key = {});

// The same written to `out`, which has room for kMaxHeaderSize +
// payload.size() bytes; returns the frame's length. Allocates nothing.
std::size_t writeFrame(char* out, Role sender, Opcode opcode, std::string_view payload,
                       const MaskKey& key = {});

// The payload of a close frame: `code`, then `reason` cut, at a character
// boundary, to what fits in a control frame.
std::string closePayload(std::uint16_t code, std::string_view reason);

// A close frame with that payload.
std::string closeFrame(Role sender, std::uint16_t code, std::string_view reason,
                       const MaskKey& key = {});

// The code of a close frame's payload, or kNoCode when it has none.
std::uint16_t closeCode(std::string_view payload);

// --- Reading a peer ---------------------------------------------------------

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

// Reads what one peer of role `sender` sends, in pieces of any size as they
// arrive. A client's frames must be masked and a server's must not be.
// Faults come as soon as the bytes show them: a data message of more than
// `messageLimit` bytes (its fragments together) from its frame headers,
// before its payload; text that is not UTF-8 at its first byte that cannot
// be, though its frame or its message has not ended (a character cut at the
// end of a fragment is a fault only if the message ends there). Holds no
// buffer between frames.
class FrameReader {
 public:
  FrameReader(Role sender, std::size_t messageLimit) : sender_(sender), limit_(messageLimit) {}

  // Adds bytes read from the peer.
  void append(std::string_view bytes);

  // The next frame that the bytes appended so far complete, NeedMore, or the
  // first fault; after a fault, every call returns that fault again.
  std::variant<NeedMore, Frame, Fault> next();

 private:
  // Every service connection holds one: the small members sit together.
  Role sender_;
  std::optional<Opcode> messageOpcode_;  // set while a fragmented message is open
  Utf8Validator text_;         // the text message being read, so far
  std::size_t limit_;
  std::string pending_;        // bytes appended and not yet read
  std::size_t readFrom_ = 0;   // where in pending_ the next frame starts
  std::string message_;        // the fragments so far of a data message
  std::size_t checked_ = 0;    // payload bytes of the next frame that text_ has taken
  std::optional<Fault> fault_;
};

}  // namespace ws
