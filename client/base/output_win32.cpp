#include <windows.h>

#include <string>

#include "base/output.h"

namespace {

void writeTo(DWORD which, std::string_view utf8) {
  HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || utf8.empty()) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    int wideLen = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
    if (wideLen > 0) {
      std::wstring wide(static_cast<size_t>(wideLen), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                          wide.data(), wideLen);
      DWORD written;
      if (WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written,
                        nullptr))
        return;
    }
    // Not a console after all (Wine reports redirected handles this way on
    // some set-ups): fall through to the byte path.
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
        written == 0)
      return;
    utf8.remove_prefix(written);
  }
}

}  // namespace

void writeStdout(std::string_view utf8) { writeTo(STD_OUTPUT_HANDLE, utf8); }
void writeStderr(std::string_view utf8) { writeTo(STD_ERROR_HANDLE, utf8); }

// Windows has no SIGPIPE: a write to a closed pipe just fails.
void ignoreBrokenPipes() {}
