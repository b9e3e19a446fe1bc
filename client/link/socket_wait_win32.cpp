/*
 * Waits on one socket with WSAPoll, in turns of at most 1,000,000 ms, until it is ready, the call
 * fails or the deadline passes.
 */
#include <winsock2.h>

#include <algorithm>

#include "link/socket_wait.h"

SocketWait waitForSocket(curl_socket_t socket, bool forWriting,
                         std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    INT waitMs = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = static_cast<INT>(std::clamp<long long>(left.count(), 0, 1'000'000));
    }
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = forWriting ? POLLWRNORM : POLLRDNORM;
    int n = WSAPoll(&entry, 1, waitMs);
    if (n > 0) return SocketWait::ready;
    if (n == SOCKET_ERROR) return SocketWait::failed;
    // A turn may end early: 2,500,000 ms takes three, so the clock decides.
    if (timeout && Clock::now() >= deadline) return SocketWait::timedOut;
  }
}
