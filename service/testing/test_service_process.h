// The clicker-service program as a child process, for tests that signal or
// kill it: it listens on a port the system picks, and is killed by its
// process id should a test end without stopping it. Its log is read all
// along (so that a long test never fills the pipe and stalls it) and kept
// for the test to show. The test target defines CLICKER_SERVICE_BINARY as
// the program's path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ServiceProcess {
 public:
  // Starts the program with `--listen LISTEN` (an address with port 0) and
  // `options`, in the calling thread's network namespace, and waits for its
  // "listening" log line; port() is 0 when it did not start.
  explicit ServiceProcess(std::vector<std::string> options = {},
                          std::string listen = "127.0.0.1:0");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  void signal(int number);

  // The exit status, or nullopt when it has not ended within `limit` (or
  // ended by a signal).
  std::optional<int> exitStatus(std::chrono::milliseconds limit);

  // Its log so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  FILE* log_ = nullptr;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string lines_;
  std::thread reader_;
};
