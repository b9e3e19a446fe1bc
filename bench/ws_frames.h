// The client's side of WebSocket framing (RFC 6455), as much as the load
// generator needs to talk to a service over a raw socket once the upgrade
// handshake is done: building masked frames, and cutting what the server
// sends into messages whatever the reads cut it into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ws_frames {

enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// The most a frame header takes: 2 bytes, 8 of length, 4 of mask.
inline constexpr std::size_t maxHeader = 14;

// Writes one whole client frame holding `payload` to `out`, which has room
// for maxHeader + payload.size() bytes; returns its size. A server refuses
// unmasked client frames, but the mask guards nothing here (it is against
// proxies caching), so any cheap number will do.
inline std::size_t clientFrame(char* out, Opcode op, std::string_view payload, std::uint32_t mask) {
  std::size_t n = 0;
  out[n++] = static_cast<char>(0x80 | op);
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out[n++] = static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    out[n++] = static_cast<char>(0x80 | 126);
    out[n++] = static_cast<char>(size >> 8);
    out[n++] = static_cast<char>(size);
  } else {
    out[n++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<char>(size >> shift);
  }
  unsigned char key[4];
  std::memcpy(key, &mask, 4);
  std::memcpy(out + n, key, 4);
  n += 4;
  for (std::size_t i = 0; i < size; ++i) out[n + i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return n + size;
}

// Cuts the byte stream from a server into messages (text or binary, their
// fragments joined) and control frames. A read may end in the middle of a
// frame or hold several: the unfinished rest waits for the next read.
class Reader {
 public:
  // Hands each whole message or control frame in `bytes` (and in what was
  // left over before) to on(Opcode, std::string_view payload), which answers
  // whether to go on. Returns false on a frame no server may send (or when
  // `on` said to stop).
  template <class On>
  bool feed(std::string_view bytes, On&& on) {
    if (partial_.empty()) {
      std::size_t used = 0;
      bool ok = parse(bytes, used, on);
      if (ok) partial_.assign(bytes.substr(used));
      return ok;
    }
    partial_.append(bytes);
    std::size_t used = 0;
    bool ok = parse(partial_, used, on);
    partial_.erase(0, used);
    return ok;
  }

 private:
  static constexpr std::uint64_t largest = 1 << 20;  // far above any message of the protocol

  template <class On>
  bool parse(std::string_view p, std::size_t& at, On& on) {
    auto byte = [&p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    while (p.size() - at >= 2) {
      const unsigned b0 = byte(at), b1 = byte(at + 1);
      std::size_t head = 2;
      std::uint64_t size = b1 & 0x7f;
      if (size == 126) {
        if (p.size() - at < 4) break;
        size = (std::uint64_t{byte(at + 2)} << 8) | byte(at + 3);
        head = 4;
      } else if (size == 127) {
        if (p.size() - at < 10) break;
        size = 0;
        for (std::size_t i = 0; i < 8; ++i) size = (size << 8) | byte(at + 2 + i);
        head = 10;
      }
      if (size > largest) return false;
      const bool masked = b1 & 0x80;  // servers do not mask; taken anyway
      const std::size_t keyAt = at + head;
      if (masked) head += 4;
      if (p.size() - at < head + size) break;
      std::string_view payload = p.substr(at + head, size);
      if (masked) {
        unmasked_.assign(payload);
        for (std::size_t i = 0; i < size; ++i) unmasked_[i] ^= p[keyAt + i % 4];
        payload = unmasked_;
      }
      at += head + size;
      const bool fin = b0 & 0x80;
      const auto op = static_cast<Opcode>(b0 & 0x0f);
      if (op >= close) {
        if (!fin || size > 125) return false;  // control frames are whole and short
        if (!on(op, payload)) return false;
      } else if (op == continuation) {
        if (!inMessage_) return false;
        message_.append(payload);
        if (fin) {
          inMessage_ = false;
          if (!on(messageOp_, std::string_view(message_))) return false;
        }
      } else {
        if (inMessage_ || (op != text && op != binary)) return false;
        if (fin) {
          if (!on(op, payload)) return false;
        } else {
          inMessage_ = true;
          messageOp_ = op;
          message_.assign(payload);
        }
      }
    }
    return true;
  }

  std::string partial_;   // the start of a frame whose rest has not come yet
  std::string message_;   // the fragments so far of an unfinished message
  std::string unmasked_;  // a masked frame's payload, unmasked
  Opcode messageOp_ = text;
  bool inMessage_ = false;
};

}  // namespace ws_frames
