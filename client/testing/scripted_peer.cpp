#include "testing/scripted_peer.h"

// The peer's TLS comes from OpenSSL, which the Windows build does not have:
// there the peer speaks plain TCP only, and SHA-1 and Base64 come from the
// system's CryptoAPI.
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as Asio needs
#include <windows.h>
#include <wincrypt.h>
#else
#define PEER_HAS_TLS 1
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#ifdef PEER_HAS_TLS
#include <boost/asio/ssl.hpp>
#endif

#include "ws_frame.h"

namespace asio = boost::asio;
using asio::ip::tcp;

// --- PeerConnection --------------------------------------------------------

std::optional<std::string> PeerConnection::readHead() {
  for (;;) {
    // The blank line may arrive split over two reads, so the whole buffer is searched. Bytes after
    // it, such as a first frame, stay for the next reader.
    size_t end = buffered_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      return head;
    }
    char chunk[4096];
    size_t n = readSome(chunk, sizeof chunk);
    if (n == 0) return std::nullopt;
    buffered_.append(chunk, n);
  }
}

std::optional<std::string> PeerConnection::readExactly(size_t n) {
  while (buffered_.size() < n) {
    char chunk[4096];
    size_t got = readSome(chunk, sizeof chunk);
    // On an early end the bytes received so far remain in buffered_.
    if (got == 0) return std::nullopt;
    buffered_.append(chunk, got);
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

bool PeerConnection::send(std::string_view bytes) { return writeAll(bytes); }

std::string PeerConnection::readToEnd() {
  std::string out = std::move(buffered_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buffered_.clear();
  char chunk[4096];
  while (size_t n = readSome(chunk, sizeof chunk)) out.append(chunk, n);
  return out;
}

std::optional<PeerConnection::Frame> PeerConnection::readFrame() {
  // The header as it came, however the client set its bits: the script
  // judges them.
  std::optional<ws::Header> header;
  while (!(header = ws::parseHeader(buffered_))) {
    char chunk[4096];
    size_t n = readSome(chunk, sizeof chunk);
    if (n == 0) return std::nullopt;
    buffered_.append(chunk, n);
  }
  if (!readExactly(header->length)) return std::nullopt;
  auto payload = readExactly(static_cast<size_t>(header->size));
  if (!payload) return std::nullopt;
  if (header->masked) ws::applyMask(payload->data(), payload->size(), header->mask);
  Frame f;
  f.fin = header->fin;
  f.opcode = header->opcode;
  f.masked = header->masked;
  f.payload = std::move(*payload);
  return f;
}

// --- connections over TCP and TLS -----------------------------------------

namespace {

// A connection over any Asio stream: a plain socket or a TLS stream on it.
template <class Stream>
class StreamConnection : public PeerConnection {
 public:
  explicit StreamConnection(Stream& stream) : stream_(stream) {}

 protected:
  size_t readSome(char* data, size_t size) override {
    boost::system::error_code ec;
    size_t n = stream_.read_some(asio::buffer(data, size), ec);
    // An error of any kind reads as end of stream, which makes the readers give up.
    return ec ? 0 : n;
  }
  bool writeAll(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Not owned: the accept loop keeps the stream alive while the script runs.
  Stream& stream_;
};

class PlainConnection : public StreamConnection<tcp::socket> {
 public:
  using StreamConnection::StreamConnection;
  void reset() override {
    boost::system::error_code ec;
    // Lingering for zero seconds makes close() discard unsent data and reset the connection
    // instead of ending it in order.
    stream_.set_option(asio::socket_base::linger(true, 0), ec);
    stream_.close(ec);
  }
};

#ifdef PEER_HAS_TLS
using TLSConnection = StreamConnection<asio::ssl::stream<tcp::socket&>>;

// Records the ALPN list the client offers and picks http/1.1 when offered,
// the way a server without HTTP/2 does.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength,
               const unsigned char* in, unsigned int inLength, void* arg) {
  auto* offered = static_cast<std::string*>(arg);
  offered->clear();
  int chosen = -1;
  // Each name follows its length byte. For 2 "h2" 8 "http/1.1", i is 0 and then 3, so chosen
  // becomes 3 and the record reads "h2,http/1.1".
  for (unsigned i = 0; i < inLength;) {
    unsigned len = in[i];
    std::string name(reinterpret_cast<const char*>(in + i + 1), len);
    if (!offered->empty()) *offered += ",";
    *offered += name;
    if (name == "http/1.1") chosen = static_cast<int>(i);
    i += 1 + len;
  }
  // NOACK lets the handshake continue without ALPN. Otherwise the result points into the client's
  // list, so nothing is allocated.
  if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
  *out = in + chosen + 1;
  *outLength = in[chosen];
  return SSL_TLSEXT_ERR_OK;
}
#endif  // PEER_HAS_TLS

}  // namespace

struct ScriptedPeer::State {
  Script script;
  std::optional<PeerTLS> tls;
  // Declared before acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Atomic because stop() sets it on another thread than the one that reads it.
  std::atomic<bool> stopping{false};
  std::string alpnOffered;
};

ScriptedPeer::ScriptedPeer(Script script, std::optional<PeerTLS> tls, uint16_t port,
                           std::string address)
    : state_(std::make_unique<State>()), address_(std::move(address)) {
  state_->script = std::move(script);
  state_->tls = std::move(tls);
  tcp::endpoint at(asio::ip::make_address(address_), port);
  state_->acceptor.open(at.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();

  thread_ = std::thread([this] {
    State& s = *state_;
#ifdef PEER_HAS_TLS
    std::optional<asio::ssl::context> ssl;
    if (s.tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      ssl->use_certificate_chain_file(s.tls->certFile);
      ssl->use_private_key_file(s.tls->keyFile, asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(ssl->native_handle(), selectALPN, &s.alpnOffered);
    }
#endif
    for (;;) {
      tcp::socket socket(s.io);
      boost::system::error_code ec;
      s.acceptor.accept(socket, ec);
      if (s.stopping) return;
      if (ec) continue;
#ifdef PEER_HAS_TLS
      if (ssl) {
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
        s.alpnOffered.clear();
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) {
          ++failedHandshakes_;
          continue;
        }
        TLSConnection c(stream);
        c.alpnOffered = s.alpnOffered;
        s.script(c);
        stream.shutdown(ec);
      } else
#else
      if (s.tls) {  // no TLS to offer: the handshake cannot succeed
        ++failedHandshakes_;
        continue;
      }
#endif
      {
        PlainConnection c(socket);
        s.script(c);
      }
      socket.close(ec);
      ++connections_;
    }
  });
}

ScriptedPeer::~ScriptedPeer() { stop(); }

uint16_t ScriptedPeer::port() const { return port_; }

std::string ScriptedPeer::url(std::string_view scheme) const {
  return std::string(scheme) + "://" + address_ + ":" + std::to_string(port());
}

void ScriptedPeer::stop() {
  if (!thread_.joinable()) return;
  state_->stopping = true;
  // Wake the blocked accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(asio::ip::make_address(address_), port_), ec);
  thread_.join();
  state_->acceptor.close(ec);
}

// --- wire ------------------------------------------------------------------

namespace wire {

std::string frame(uint8_t firstByte, std::string_view payload) {
  return ws::rawFrame(firstByte, payload);
}

std::string text(std::string_view payload) {
  return ws::frame(ws::Role::server, ws::Opcode::text, payload);
}
std::string binary(std::string_view payload) {
  return ws::frame(ws::Role::server, ws::Opcode::binary, payload);
}
std::string ping(std::string_view payload) {
  return ws::frame(ws::Role::server, ws::Opcode::ping, payload);
}

std::string close(int code, std::string_view reason) {
  std::string payload;
  // The code goes first, high byte leading: 1000 becomes 0x03 0xE8.
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return frame(0x88, payload);
}

std::string closeWithoutCode() { return frame(0x88, ""); }

// Computes the handshake answer of RFC 6455: Base64 of the SHA-1 over the key and a fixed GUID.
// The CryptoAPI branch returns an empty string on failure.
std::string acceptFor(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
#ifdef _WIN32
  BYTE digest[20];
  DWORD digestSize = sizeof digest;
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  bool hashed = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT) &&
                CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
                CryptHashData(hash, reinterpret_cast<const BYTE*>(input.data()),
                              static_cast<DWORD>(input.size()), 0) &&
                CryptGetHashParam(hash, HP_HASHVAL, digest, &digestSize, 0);
  // The chain stops at its first failure, so either handle may still be 0 here.
  if (hash) CryptDestroyHash(hash);
  if (provider) CryptReleaseContext(provider, 0);
  if (!hashed) return "";
  char encoded[64];
  DWORD encodedSize = sizeof encoded;
  if (!CryptBinaryToStringA(digest, digestSize, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                            encoded, &encodedSize))
    return "";
  // On success encodedSize excludes the terminator: 28 for a 20-byte digest.
  return std::string(encoded, encodedSize);
#else
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // 20 bytes make 7 groups of three, so 4 * 7 = 28 characters, plus the terminator that n leaves
  // out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
#endif
}

std::string header(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    // Equal lengths keep the comparison below within name.
    if (colon != std::string_view::npos && colon == name.size()) {
      bool same = true;
      for (size_t i = 0; i < colon; ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    pos = end;
  }
  // A missing header and an empty one look the same to the caller.
  return "";
}

std::string upgradeReply(std::string_view head) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptFor(header(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// Entries in extraHeaders must each end in CRLF, as only the closing blank line is added after
// them.
std::string reply(int status, std::string_view body, std::string_view extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n" +
         std::string(body);
}

}  // namespace wire
