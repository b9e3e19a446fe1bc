/*
 * Puts a temporary file in the process's standard handle slot and reads it back after returning
 * the old handle.
 */
#include <windows.h>

#include "testing/capture.h"

namespace {
DWORD handleOf(CapturedOutput::Stream s) {
  return s == CapturedOutput::standardOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}
}  // namespace

CapturedOutput::CapturedOutput(Stream stream) : stream_(stream), saved_(GetStdHandle(handleOf(stream))) {
  wchar_t dir[MAX_PATH + 1], path[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, dir);
  GetTempFileNameW(dir, L"out", 0, path);
  // GetTempFileNameW has already created the file, so CREATE_ALWAYS replaces it. Closing this
  // handle in the destructor also deletes it.
  file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  SetStdHandle(handleOf(stream_), file_);
}

CapturedOutput::~CapturedOutput() {
  restore();
  CloseHandle(file_);
}

std::string CapturedOutput::text() {
  restore();
  std::string out;
  // Captured writes moved the file pointer to the end, so reading has to start over.
  SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
  char buf[4096];
  DWORD n;
  while (ReadFile(file_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

void CapturedOutput::restore() {
  if (saved_ == nullptr) return;
  SetStdHandle(handleOf(stream_), saved_);
  saved_ = nullptr;
}
