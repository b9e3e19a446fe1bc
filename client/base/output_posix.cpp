/*
 * Sends text to a standard stream, looping until all the bytes are out or a write fails.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/output.h"

namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the data; the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view utf8) { writeAll(STDOUT_FILENO, utf8); }
void writeStderr(std::string_view utf8) { writeAll(STDERR_FILENO, utf8); }

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }
