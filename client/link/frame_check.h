// The WebSocket frames the pairing service sends, checked as they arrive and
// before the protocol engine sees them, so that each breach of the protocol
// is reported with its own text (and the peer told it in the close frame).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A close frame that passed the checks. Code 1005 when it carried none.
struct CloseFrame {
  int code = 1005;
  std::string reason;
};

class FrameCheck {
 public:
  // Advances over `pending` (bytes received but not yet handed on, of which
  // the first `cleared` have been checked) as far as the bytes there allow:
  // a frame's header is cleared once all of it has arrived, a close frame
  // once its payload has too, other payload bytes at once. Returns the
  // violation's text when the next frame breaches the protocol; nothing past
  // that frame is ever cleared.
  //
  // Header faults, in this order and joined with ", ": "RSV1 set", "RSV2
  // set", "RSV3 set"; "continuation after FIN", "data before FIN", "bad
  // opcode N", "len > 125 for control", "FIN not set on control"; "bad MASK".
  // Close frame faults: "bad close code N" (valid: 1000-1003, 1007-1013,
  // 3000-4999) and "invalid utf8 payload in close frame". A close frame whose
  // payload is a single byte counts as one without a code and is rewritten
  // in `pending` to an empty one.
  std::optional<std::string> advance(std::string& pending, std::size_t& cleared);

  // The close frame cleared, once one has been.
  const std::optional<CloseFrame>& closeFrame() const { return close_; }

 private:
  std::uint64_t payloadLeft_ = 0;  // of the frame whose header was cleared last
  bool messageDone_ = true;        // no fragmented data message under way
  std::optional<CloseFrame> close_;
};

// The text of the error that ends a read after the peer's close frame (code
// 1006 with "unexpected EOF" when the stream simply ended): "websocket: close
// CODE (NAME): REASON", the name for the codes that have one, the reason only
// when there is one.
std::string closeErrorText(int code, std::string_view reason);

// A close frame as the client sends it: masked, `code` then `reason`, the
// whole payload cut to 125 bytes.
std::string clientCloseFrame(int code, std::string_view reason);
