// Test peer: a loopback server that plays a script with exact bytes, as the
// pairing service would (HTTP replies, the WebSocket upgrade, frames), and
// lets the script see exactly what the client sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// One accepted connection, seen from the peer's side.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The next HTTP request head, through its blank line; nothing when the
  // client closed the connection first.
  std::optional<std::string> readHead();
  // Exactly `n` bytes; nothing when the connection ended first.
  std::optional<std::string> readExactly(std::size_t n);
  // Sends `bytes` whole; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads until the client closes the connection and returns what came.
  std::string readToEnd();

  // One frame the client sent, unmasked.
  struct Frame {
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    std::string payload;
  };
  std::optional<Frame> readFrame();

  // Drops the connection with a TCP reset instead of an orderly close
  // (plain connections; a TLS connection ignores it).
  virtual void reset() {}

  // The ALPN protocol names the client offered (TLS only), in order.
  std::string alpnOffered;

 protected:
  virtual std::size_t readSome(char* data, std::size_t size) = 0;  // 0 at the end
  virtual bool writeAll(std::string_view bytes) = 0;

 private:
  std::string buffered_;
};

struct PeerTLS {
  std::string certFile;  // PEM chain of the server
  std::string keyFile;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;

  // Listens on `address` (an IPv4 address of this machine) at `port` (0: one
  // the system picks) and plays `script` on each connection, one connection
  // after another, on a thread of its own. With `tls`, each connection is
  // TLS first.
  explicit ScriptedPeer(Script script, std::optional<PeerTLS> tls = std::nullopt,
                        std::uint16_t port = 0, std::string address = "127.0.0.1");
  ~ScriptedPeer();

  std::uint16_t port() const;
  // "SCHEME://ADDRESS:PORT".
  std::string url(std::string_view scheme) const;
  // Stops accepting and waits for the script in progress to end. The client
  // should have let go of its connection before.
  void stop();
  // Connections whose script ran to the end.
  int connections() const { return connections_; }
  // TLS handshakes that failed (the client refused the certificate).
  int failedHandshakes() const { return failedHandshakes_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> failedHandshakes_{0};
  std::thread thread_;
};

// Exact bytes of the WebSocket protocol as the service writes them.
namespace wire {
// An unmasked frame with the given first byte (FIN, RSV bits and opcode).
std::string frame(std::uint8_t firstByte, std::string_view payload);
std::string text(std::string_view payload);
std::string binary(std::string_view payload);
std::string ping(std::string_view payload);
std::string close(int code, std::string_view reason = "");
std::string closeWithoutCode();
// The Sec-WebSocket-Accept value for `key`.
std::string acceptFor(std::string_view key);
// The value of header `name` in an HTTP head (name compared without case).
std::string header(std::string_view head, std::string_view name);
// The "101 Switching Protocols" reply to the upgrade request `head`.
std::string upgradeReply(std::string_view head);
// A complete HTTP/1.1 reply with a Content-Length.
std::string reply(int status, std::string_view body, std::string_view extraHeaders = "");
}  // namespace wire
