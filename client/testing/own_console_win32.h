// Test helper (Windows): gives the process a console of its own for one test.
//
// Under ctest the standard streams are pipes and files, where the console API
// fails as it does for any redirected stream. A fixture deriving from this
// one allocates a new console, points standard input and output at it, and
// afterwards puts back the handles the process had and drops the console.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

class OwnConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    savedIn_ = GetStdHandle(STD_INPUT_HANDLE);
    savedOut_ = GetStdHandle(STD_OUTPUT_HANDLE);
    savedErr_ = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(in_, INVALID_HANDLE_VALUE);
    ASSERT_NE(out_, INVALID_HANDLE_VALUE);
    // AllocConsole points all three at the console; standard error goes back
    // to where it was, so that the client's log lines stay out of the way.
    SetStdHandle(STD_INPUT_HANDLE, in_);
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    SetStdHandle(STD_ERROR_HANDLE, savedErr_);
  }

  void TearDown() override {
    SetStdHandle(STD_INPUT_HANDLE, savedIn_);
    SetStdHandle(STD_OUTPUT_HANDLE, savedOut_);
    SetStdHandle(STD_ERROR_HANDLE, savedErr_);
    if (in_ != INVALID_HANDLE_VALUE) CloseHandle(in_);
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
    FreeConsole();
  }

  static DWORD modeOf(HANDLE h) {
    DWORD mode = 0;
    EXPECT_TRUE(GetConsoleMode(h, &mode)) << GetLastError();
    return mode;
  }

  HANDLE in_ = INVALID_HANDLE_VALUE;
  HANDLE out_ = INVALID_HANDLE_VALUE;

 private:
  HANDLE savedIn_ = nullptr;
  HANDLE savedOut_ = nullptr;
  HANDLE savedErr_ = nullptr;
};
