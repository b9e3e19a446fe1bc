// Test support: temporary folders, child processes started and stopped by
// process id, free ports, a private network, proxy variables set for one
// test, and certificates made with the openssl command. support.cpp holds
// what is the same everywhere; support_posix.cpp serves Linux and
// support_win32.cpp serves Windows, where there is no private network nor
// openssl command (those two report failure).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/capture.h"  // captured standard output and error

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// Starts `argv` with its standard streams on the given files ("" keeps the
// test's own); returns the process id, or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                   const std::string& stdoutFile, const std::string& stderrFile);
// Waits for `pid` to end: its exit status, or 128 + the signal that ended it.
int waitForExit(pid_t pid);
// Ends `pid` with SIGTERM and reaps it.
void stopProcess(pid_t pid);

// A TCP port on 127.0.0.1 that nothing listens on just now.
std::uint16_t freePort();
// Waits (up to 20 s) until something accepts connections at 127.0.0.1:port.
bool waitForListener(std::uint16_t port);

// Moves this process into a network namespace of its own, with only the
// loopback interface, up. Every port there is free, and nothing bound there
// collides with other tests. Needs root (CAP_SYS_ADMIN).
bool enterPrivateNetwork();

// Sets (or, for nullopt, unsets) environment variables for one test and puts
// back the previous values at the end.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
// Every proxy variable unset, for the length of the test.
ScopedEnv noProxyVariables();

// A test CA and a server certificate signed by it, made in `dir`.
struct TestPKI {
  std::string caFile;    // the CA's certificate (PEM)
  std::string certFile;  // the server's certificate (PEM)
  std::string keyFile;   // the server's key (PEM)
};
// `subjectAltNames` as openssl writes them, e.g. "IP:127.0.0.1,DNS:localhost".
std::optional<TestPKI> makeTestPKI(const std::string& dir, const std::string& subjectAltNames);
