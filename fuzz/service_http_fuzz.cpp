// The service's HTTP sessions, and the WebSockets they turn into, driven by
// clients that write what the input says. The server's own code runs on an
// io_context in this thread; each connection is a socket pair whose other
// end the client writes to and reads from, so a run needs no network and
// ends the same way each time.
//
// The input is pieces separated by "~~~". A piece's first byte picks one of
// three connections (opened at its first piece); the rest is written to it,
// and the server runs until it has nothing more to do before the next piece
// is written. An empty rest ends the client's side of that connection.
// Finally every client ends its side and then closes, after which every
// connection must have given back its place under the connection caps.
//
// The input cannot know the random secrets of a run: "{token-placeholder-22}"
// stands for the token of a session opened before the first piece, and
// "{claim-placeholder-22}" for the last claim secret the service sent to a
// phone. Both have the length of a secret, so that they can stand in the
// payload of a WebSocket frame sent without a mask (a mask key of 0).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "http_session.h"
#include "server_state.h"

namespace {

constexpr std::string_view kTokenPlaceholder = "{token-placeholder-22}";
constexpr std::string_view kClaimPlaceholder = "{claim-placeholder-22}";
constexpr std::string_view kClaimKey = "\"claim\":\"";
constexpr std::string_view kPeerAddress = "192.0.2.1";

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
}

class Run {
 public:
  Run() : server_(std::make_unique<Server::Impl>(config())) {
    std::optional<SessionEngine::Opened> token;
    server_->context.engine->openSession(std::string(kPeerAddress),
                                 [&token](SessionEngine::Opened t) { token = std::move(t); });
    server_->ioc.poll();
    expect(token && token->has_value(), "a session opens");
    token_ = token && *token ? **token : std::string();
  }

  ~Run() {
    for (int fd : clients_) {
      if (fd >= 0) ::shutdown(fd, SHUT_WR);
    }
    runUntilQuiet();
    for (int& fd : clients_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    runUntilQuiet();
    expect(slotsHeld_ == 0, "a connection whose client has gone gives back its slot");
    server_.reset();  // drops whatever still waits for a timer
  }

  void piece(std::string_view piece) {
    if (piece.empty()) return;
    int& fd = clients_[static_cast<std::uint8_t>(piece[0]) % clients_.size()];
    if (fd < 0) fd = connect();
    if (fd < 0) return;
    std::string bytes(piece.substr(1));
    if (bytes.empty()) {
      ::shutdown(fd, SHUT_WR);
    } else {
      replaceAll(bytes, kTokenPlaceholder, token_);
      replaceAll(bytes, kClaimPlaceholder, claim_);
      write(fd, bytes);
    }
    runUntilQuiet();
  }

 private:
  static ServerConfig config() {
    ServerConfig c;
    c.clock = &clock_;
    return c;
  }

  // A new connection, served by the server like an accepted one.
  int connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    boost::asio::ip::tcp::socket socket(server_->ioc);
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
    expect(!ec, "the server takes its end of the pair");
    ++slotsHeld_;
    ConnectionSlot slot(this, [this](void*) { --slotsHeld_; });
    startHttpSession(std::move(socket), server_->context, std::string(kPeerAddress), std::move(slot));
    return fds[1];
  }

  void write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        runUntilQuiet();  // the server reads when it gets to run
      } else {
        return;  // the server closed its end
      }
    }
  }

  // Runs the server, and reads what it writes, until neither moves.
  void runUntilQuiet() {
    for (int idle = 0; idle < 2;) {
      if (server_->ioc.stopped()) server_->ioc.restart();
      std::size_t handlers = server_->ioc.poll();
      bool read = drain();
      idle = handlers == 0 && !read ? idle + 1 : 0;
    }
  }

  // Reads what the server wrote on every connection; true when there was
  // something. Keeps the last claim secret seen.
  bool drain() {
    bool any = false;
    char buffer[16384];
    for (int fd : clients_) {
      if (fd < 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        any = true;
        std::string_view got(buffer, static_cast<std::size_t>(n));
        std::size_t at = got.rfind(kClaimKey);
        if (at != std::string_view::npos) {
          std::string_view rest = got.substr(at + kClaimKey.size());
          claim_ = std::string(rest.substr(0, rest.find('"')));
        }
      }
    }
    return any;
  }

  static inline ManualClock clock_;
  std::unique_ptr<Server::Impl> server_;
  std::string token_;
  std::string claim_;
  std::array<int, 3> clients_{-1, -1, -1};
  int slotsHeld_ = 0;  // connections that hold their slot
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  for (std::string_view piece : splitAt(asText(data, size), "~~~")) run.piece(piece);
  return 0;
}
