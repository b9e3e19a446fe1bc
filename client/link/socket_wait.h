// Waiting for a socket: the one platform call of the command channel.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>

enum class SocketWait {
  ready,     // readable or writable as asked, or in error (the next call tells)
  timedOut,  // nothing within the time given
  failed,    // the wait itself failed
};

// Waits until `socket` can be read (`forWriting` false) or written, for at
// most `timeout`, or without limit when it is absent.
SocketWait waitForSocket(curl_socket_t socket, bool forWriting,
                         std::optional<std::chrono::milliseconds> timeout);
