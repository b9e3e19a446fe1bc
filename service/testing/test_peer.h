// Clients for testing the service on loopback: HTTP requests, raw bytes and
// WebSocket peers, over plain TCP or TLS. Every wait is bounded (5 s unless
// said otherwise), so that a faulty service fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the service listens; TLS when `caFile` names the certificate to
// trust (its host name is checked against 127.0.0.1).
struct Target {
  std::uint16_t port = 0;
  std::string caFile;
  std::string source;  // the loopback address to connect from (127.0.0.2...), "" for any
  std::string host = "127.0.0.1";  // an IPv4 address: another namespace's across a link
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  unsigned status = 0;                         // 0 when no reply came
  std::map<std::string, std::string> headers;  // by lower-case name
  std::string body;
  std::string error;  // why no reply came
};

// One request on a fresh connection to the target.
Reply httpRequest(const Target& t, std::string_view method, std::string_view path,
                  const Headers& headers = {}, std::string body = {});

// Connects to 127.0.0.1:`port` over plain TCP, writes `bytes`, and reads
// until the service closes the connection or `limit` passes.
struct RawResult {
  std::string received;
  bool closedByService = false;
};
RawResult rawExchange(std::uint16_t port, std::string_view bytes,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

// A TCP connection to 127.0.0.1:`port` that writes what it is given and
// stays open until it is destroyed.
class RawConnection {
 public:
  // Null when the connection could not be made. `source`: the loopback
  // address to connect from, "" for any. A `receiveBuffer` above 0 sets the
  // socket's receive buffer to that many bytes.
  static std::unique_ptr<RawConnection> open(std::uint16_t port, const std::string& source = "",
                                             int receiveBuffer = 0);
  virtual ~RawConnection() = default;
  virtual bool write(std::string_view bytes) = 0;
  // What arrives until the service closes the connection, or until `limit`
  // passes and the connection is dropped.
  virtual std::string readFor(std::chrono::milliseconds limit) = 0;
  // Reads (and throws away) until the service closes the connection: true,
  // or until `limit` passes: false, and the connection is dropped.
  virtual bool closedByService(std::chrono::milliseconds limit = std::chrono::seconds(5)) = 0;
};

// A WebSocket client.
class WsPeer {
 public:
  // Opens a WebSocket on `path` with `headers` added to the handshake. When
  // the service answers the handshake with a status other than 101, returns
  // null and stores that answer in `refusal` (if given).
  // A `receiveBuffer` above 0 sets the socket's receive buffer to that many
  // bytes, so that a peer that does not read stalls the service soon.
  static std::unique_ptr<WsPeer> open(const Target& t, std::string_view path,
                                      const Headers& headers, Reply* refusal = nullptr,
                                      int receiveBuffer = 0);

  virtual ~WsPeer() = default;

  virtual bool send(std::string_view text) = 0;

  // The next data message, or nullopt when the connection ended (see
  // closeCode) or `limit` passed (the connection is then dropped).
  virtual std::optional<std::string> read(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) = 0;

  // The code of the close frame the service sent, or 0 when none came.
  virtual int closeCode() const = 0;

  // Pings received so far (each is answered with a pong).
  virtual int pings() const = 0;

  // Drops the TCP connection without a close frame, as a phone losing its
  // network would.
  virtual void drop() = 0;

  // From now on reads all the time on a thread of its own, as the client
  // does, so that every ping is answered as soon as it comes (the pong is
  // the proof that a presenter took a command); read() then takes the
  // messages read, and does not drop the connection when its limit passes.
  virtual void readInBackground() = 0;
};

// A message read from a peer as JSON: null when there was none, discarded
// when it is not JSON.
inline nlohmann::json parseMessage(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json();
  return nlohmann::json::parse(*text, nullptr, false);
}
