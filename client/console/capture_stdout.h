// Test helper: collects what the code under test writes to file descriptor 1.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(dup(1)) { dup2(fileno(file_), 1); }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  // Stops capturing and returns all that was written.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};
