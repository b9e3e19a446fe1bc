// The test support that is the same on both platforms: free ports and
// waiting for a listener (only the socket calls' spelling differs), and the
// proxy variables.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "testing/support.h"

namespace {

#ifdef _WIN32
using Socket = SOCKET;
using AddressLength = int;
void closeSocket(Socket s) { closesocket(s); }
// Winsock wants starting once per process before the first socket.
void startSockets() {
  // Initialized on the first call only, with concurrent first callers waiting, so both socket
  // helpers below can call this first.
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using Socket = int;
using AddressLength = socklen_t;
void closeSocket(Socket s) { close(s); }
void startSockets() {}
#endif

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

std::uint16_t freePort() {
  startSockets();
  Socket s = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets bind choose; getsockname then writes the chosen number back into `a`. Closing the
  // socket gives the port up again, so the caller should bind it soon.
  sockaddr_in a = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  AddressLength len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closeSocket(s);
  return ntohs(a.sin_port);
}

bool waitForListener(std::uint16_t port) {
  startSockets();
  for (int attempt = 0; attempt < 400; ++attempt) {
    // A socket whose connect failed cannot be portably reused, so each try makes a new one. The
    // listener sees the successful try as a client that leaves without sending anything.
    Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSocket(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ScopedEnv noProxyVariables() {
  // Keep the result in a variable: as a discarded temporary it would run its restoring destructor
  // at the end of the statement.
  return ScopedEnv({{"HTTPS_PROXY", std::nullopt},
                    {"https_proxy", std::nullopt},
                    {"HTTP_PROXY", std::nullopt},
                    {"http_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},
                    {"ALL_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt}});
}
