/*
 * Switches the Windows console between its found and raw modes through the standard handles. Input
 * and output are handled independently: each previous mode is saved only once its switch has
 * succeeded, and restoreTerminal writes back only what was saved.
 */
#include <windows.h>

#include "console/terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

ConsoleMode rawModeOf(ConsoleMode mode) {
  // For example, 0x01F7 loses 0x0007 and gains 0x0200, giving 0x03F0.
  return (mode & ~static_cast<ConsoleMode>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                           ENABLE_ECHO_INPUT)) |
         ENABLE_VIRTUAL_TERMINAL_INPUT;
}

void Terminal::enterRawMode() {
  oldOutputState_.reset();
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD outMode;
  if (GetConsoleMode(out, &outMode) && !(outMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
      SetConsoleMode(out, outMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    oldOutputState_ = outMode;

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (!GetConsoleMode(in, &mode)) return;  // not a console
  if (!SetConsoleMode(in, rawModeOf(mode))) return;
  oldState_ = mode;
}

void Terminal::restoreTerminal() {
  // Comes before the input check because output may have been switched while input was redirected.
  if (oldOutputState_) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), *oldOutputState_);
  if (!oldState_) return;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  SetConsoleMode(in, *oldState_);
  FlushConsoleInputBuffer(in);
}
