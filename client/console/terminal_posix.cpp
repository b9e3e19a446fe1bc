#include <unistd.h>

#include "console/terminal.h"

ConsoleMode rawModeOf(ConsoleMode mode) {
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  return mode;
}

void Terminal::enterRawMode() {
  struct termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;  // not a terminal
  struct termios raw = rawModeOf(mode);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  oldState_ = mode;
}

void Terminal::restoreTerminal() {
  if (!oldState_) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &*oldState_);
}
