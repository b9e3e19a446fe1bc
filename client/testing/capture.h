// Test support: collects what the code under test writes to one of the
// process's standard output streams.
//
// On POSIX the stream is file descriptor 1 or 2. On Windows it is the handle
// that GetStdHandle returns, which is where the client writes: it is swapped
// for a temporary file, so what is collected is exactly the bytes that reach
// a redirected stream.
#pragma once

#include <string>

class CapturedOutput {
 public:
  enum Stream { standardOutput, standardError };

  explicit CapturedOutput(Stream stream);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Stops capturing and returns all that was written.
  std::string text();

 private:
  void restore();

  Stream stream_;
  void* file_;  // the temporary file: std::FILE* on POSIX, HANDLE on Windows
#ifdef _WIN32
  void* saved_;  // the handle the stream had, null once put back
#else
  int savedFd_ = -1;  // a copy of the descriptor, -1 once put back
#endif
};

struct CapturedStdout : CapturedOutput {
  CapturedStdout() : CapturedOutput(standardOutput) {}
};

struct CapturedStderr : CapturedOutput {
  CapturedStderr() : CapturedOutput(standardError) {}
};
