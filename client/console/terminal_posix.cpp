#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>

#include "console/terminal.h"

namespace {

// The mode to put back, kept where a signal handler may read it: a handler
// can touch only static data, and only async-signal-safe calls (tcsetattr
// and tcflush are) may run in it. The flag is set after the mode is written
// and cleared before it is given up, so the handler never reads half a mode.
struct termios gSavedMode;
volatile sig_atomic_t gModeSaved = 0;

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
struct sigaction gPreviousActions[std::size(kEndingSignals)];

// Input typed while the client ran (and keystrokes it injected into its own
// console) was never meant for the shell that gets the terminal back.
void putBack(const struct termios& mode) {
  tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  tcflush(STDIN_FILENO, TCIFLUSH);
}

// Killing the client (kill, the terminal closed, SIGINT from outside: the
// interrupt key is off in raw mode) must not leave the terminal raw.
void onEndingSignal(int) {
  if (gModeSaved) putBack(gSavedMode);
  _exit(0);
}

void catchEndingSignals() {
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigfillset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    sigaction(kEndingSignals[i], &action, &gPreviousActions[i]);
}

void releaseEndingSignals() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    sigaction(kEndingSignals[i], &gPreviousActions[i], nullptr);
}

}  // namespace

ConsoleMode rawModeOf(ConsoleMode mode) {
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  return mode;
}

void Terminal::enterRawMode() {
  struct termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;  // not a terminal
  gSavedMode = mode;
  gModeSaved = 1;
  catchEndingSignals();
  struct termios raw = rawModeOf(mode);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    releaseEndingSignals();
    gModeSaved = 0;
    return;
  }
  oldState_ = mode;
}

void Terminal::restoreTerminal() {
  if (!oldState_) return;
  putBack(*oldState_);
  // A signal from here on finds the mode already back, and the process ends
  // the way it would without the client's handler.
  if (gModeSaved) {
    gModeSaved = 0;
    releaseEndingSignals();
  }
}
