// WebSocket frames read by the FrameReader as they arrive from the network:
// in pieces whose size the first input byte sets, and read twice, as a
// client's frames (as the service reads its peers) and as a server's (as
// the benchmark and the client's scripted service read theirs). Whatever the
// pieces, the reader gives the same frames and the same fault as for the
// bytes appended whole, and what it gives keeps the protocol's promises.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ws_frame.h"

namespace {

constexpr std::size_t kLimit = 512;

// A frame or a fault as given, to compare two readings.
struct Event {
  bool fault;
  int number;  // the opcode, or the close code of a fault
  std::string text;  // the payload, or the fault's reason
  bool operator==(const Event&) const = default;
};

void checkFrame(const ws::Frame& frame) {
  switch (frame.opcode) {
    case ws::Opcode::text:
      expect(ws::isUtf8(frame.payload), "a text message is UTF-8");
      [[fallthrough]];
    case ws::Opcode::binary:
      expect(frame.payload.size() <= kLimit, "a message is within the limit");
      return;
    case ws::Opcode::close:
      expect(frame.payload.size() != 1, "a close frame has a whole code or none");
      expect(frame.payload.size() < 2 || ws::closeCode(frame.payload) != ws::kNoCode, "a close code is one to send");
      expect(frame.payload.size() < 2 || ws::isUtf8(std::string_view(frame.payload).substr(2)),
             "a close reason is UTF-8");
      [[fallthrough]];
    case ws::Opcode::ping:
    case ws::Opcode::pong:
      expect(frame.payload.size() <= 125, "a control frame is short");
      return;
    case ws::Opcode::continuation:
      expect(false, "a continuation is joined to its message");
  }
}

// Reads what `reader` has, up to the first fault, into `events`; true once
// a fault has come.
bool drain(ws::FrameReader& reader, std::vector<Event>& events) {
  for (;;) {
    auto next = reader.next();
    if (std::holds_alternative<ws::NeedMore>(next)) return false;
    if (const auto* frame = std::get_if<ws::Frame>(&next)) {
      checkFrame(*frame);
      events.push_back({false, static_cast<int>(frame->opcode), frame->payload});
      continue;
    }
    const auto& fault = std::get<ws::Fault>(next);
    expect(fault.code == ws::kProtocolError || fault.code == ws::kInvalidText || fault.code == ws::kTooBig,
           "a fault's code is one of the reader's");
    expect(!fault.reason.empty() && ws::isUtf8(fault.reason), "a fault has a reason");
    events.push_back({true, fault.code, std::string(fault.reason)});
    return true;
  }
}

// Reads `input` as frames that `sender` sent, in pieces of `pieceSize`
// bytes and whole.
void readAs(ws::Role sender, std::string_view input, std::size_t pieceSize) {
  ws::FrameReader inPieces(sender, kLimit);
  std::vector<Event> events;
  bool failed = false;
  for (std::size_t at = 0; at < input.size() && !failed; at += pieceSize) {
    inPieces.append(input.substr(at, pieceSize));
    failed = drain(inPieces, events);
  }
  if (failed) {
    // The fault stays, whatever comes after it.
    inPieces.append(input);
    for (int i = 0; i < 2; ++i) {
      auto again = inPieces.next();
      expect(std::holds_alternative<ws::Fault>(again), "a fault stays");
      expect(std::get<ws::Fault>(again).code == events.back().number &&
                 std::get<ws::Fault>(again).reason == events.back().text,
             "a fault stays the same");
    }
  }

  ws::FrameReader whole(sender, kLimit);
  whole.append(input);
  std::vector<Event> wholeEvents;
  drain(whole, wholeEvents);
  expect(wholeEvents == events, "the same frames whole as in pieces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t pieceSize = data[0] % 32 + 1;
  const std::string_view input = asText(data + 1, size - 1);
  readAs(ws::Role::client, input, pieceSize);
  readAs(ws::Role::server, input, pieceSize);

  // The close frame the service would send with this text as its reason.
  const std::string close = ws::closeFrame(ws::Role::server, 1000, input);
  expect(close.size() <= 2 + 125 && ws::closeCode(std::string_view(close).substr(2)) == 1000,
         "a close frame of the service is short and keeps its code");
  expect(!ws::isUtf8(input) || ws::isUtf8(std::string_view(close).substr(4)), "a cut reason stays UTF-8");
  return 0;
}
