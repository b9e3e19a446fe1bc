#include "link/keepalive.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

#ifdef _WIN32
// Windows' number of the option (ws2ipdef.h of its SDK), which the mingw-w64
// headers do not name yet.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
using OptionValue = DWORD;
#else
using OptionValue = int;
#endif

void setTcpOption(curl_socket_t socket, int option, OptionValue value) {
  // A failure leaves the system's own value, which still ends a dead
  // connection, only later; it is no reason to refuse the connection.
  (void)setsockopt(socket, IPPROTO_TCP, option, reinterpret_cast<const char*>(&value),
                   sizeof value);
}

// libcurl calls this right after its own keepalive settings on the fresh
// socket, before it connects.
int setKeepaliveCount(void*, curl_socket_t socket, curlsocktype) {
  setTcpOption(socket, TCP_KEEPCNT, kKeepaliveProbes);
#ifdef TCP_USER_TIMEOUT
  setTcpOption(socket, TCP_USER_TIMEOUT,
               static_cast<OptionValue>(std::chrono::milliseconds(kKeepaliveDeadline).count()));
#endif
  return CURL_SOCKOPT_OK;
}

}  // namespace

void enableKeepalive(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepaliveIdle.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepaliveInterval.count()));
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &setKeepaliveCount);
}
