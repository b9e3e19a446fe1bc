/*
 * Waits on one socket with poll(), calling it again after a signal or a capped wait until the
 * socket is ready, the call fails or the deadline passes.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "link/socket_wait.h"

SocketWait waitForSocket(curl_socket_t socket, bool forWriting,
                         std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    int waitMs = -1;
    if (timeout) {
      // Rounded up, so a remaining 0.4 ms waits 1 ms instead of spinning on 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
    }
    pollfd entry{socket, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    int n = poll(&entry, 1, waitMs);
    if (n > 0) return SocketWait::ready;
    if (n < 0 && errno != EINTR) return SocketWait::failed;
    if (n == 0 && timeout && Clock::now() >= deadline) return SocketWait::timedOut;
  }
}
