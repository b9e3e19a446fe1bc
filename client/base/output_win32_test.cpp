/*
 * Checks both output paths: console text is read back from the screen buffer as UTF-16, while
 * redirected output must equal the input byte for byte.
 */
#include "base/output.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "testing/capture.h"
#include "testing/own_console_win32.h"

namespace {

// The first `count` characters of the top row of the console's screen buffer.
std::wstring firstRow(HANDLE console, size_t count) {
  std::wstring row(count, L'\0');
  DWORD read = 0;
  EXPECT_TRUE(ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(count),
                                          COORD{0, 0}, &read));
  // Keeps only what was read, so a short read fails the comparison.
  row.resize(read);
  return row;
}

}  // namespace

using OutputOnAConsole = OwnConsole;

TEST_F(OutputOnAConsole, TextReachesTheConsoleAsCharacters) {
  const std::wstring shown = L"扫码网址: █▀▄─";
  writeStdout("扫码网址: █▀▄─");
  EXPECT_EQ(firstRow(out_, shown.size()), shown);
}

// The escape sequence must arrive unaltered, because escaping is left to the callers.
TEST(OutputRedirected, GoesOutAsTheUtf8Bytes) {
  const std::string text = "扫码网址: █▀▄─\x1b[2J\n";
  CapturedStdout out;
  writeStdout(text);
  EXPECT_EQ(out.text(), text);
}
