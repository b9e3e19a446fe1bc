// Test helper: collects what the code under test writes to standard output.
//
// On POSIX that is file descriptor 1. On Windows it is the handle that
// GetStdHandle(STD_OUTPUT_HANDLE) returns, which is where the client writes:
// it is swapped for a temporary file, so what is collected is exactly the
// bytes that reach a redirected standard output.
#pragma once

#include <string>

#ifdef _WIN32

#include <windows.h>

class CapturedStdout {
 public:
  CapturedStdout() : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    wchar_t dir[MAX_PATH + 1], path[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, dir);
    GetTempFileNameW(dir, L"out", 0, path);
    file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, file_);
  }
  ~CapturedStdout() {
    restore();
    CloseHandle(file_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Stops capturing and returns all that was written.
  std::string text() {
    restore();
    std::string out;
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD n;
    while (ReadFile(file_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (!capturing_) return;
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    capturing_ = false;
  }
  HANDLE saved_;
  HANDLE file_;
  bool capturing_ = true;
};

#else

#include <unistd.h>

#include <cstdio>

class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(dup(1)) { dup2(fileno(file_), 1); }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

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

#endif
