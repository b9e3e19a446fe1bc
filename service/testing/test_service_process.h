// The clicker-service program as a child process, for tests that signal or
// kill it: it listens on a loopback port the system picks, and is killed by
// its process id should a test end without stopping it. The test target
// defines CLICKER_SERVICE_BINARY as the program's path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class ServiceProcess {
 public:
  // Starts the program with `--listen 127.0.0.1:0` and `options`, and waits
  // for its "listening" log line; port() is 0 when it did not start.
  explicit ServiceProcess(std::vector<std::string> options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  void signal(int number);

  // The exit status, or nullopt when it has not ended within `limit` (or
  // ended by a signal).
  std::optional<int> exitStatus(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  FILE* log_ = nullptr;
  std::uint16_t port_ = 0;
};
