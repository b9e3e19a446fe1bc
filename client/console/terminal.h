// The console input mode: raw while the client runs, put back on the way out.
//
// Raw mode means no line editing, no echo and no interrupt key: Ctrl+C reaches
// the input as an ordinary character (which nothing reads) instead of ending
// the program. On Windows that is the standard-input console mode with
// ENABLE_PROCESSED_INPUT, ENABLE_LINE_INPUT and ENABLE_ECHO_INPUT (0x0007)
// cleared and ENABLE_VIRTUAL_TERMINAL_INPUT (0x0200) set; on Linux the
// terminal attributes of standard input with ICANON, ECHO and ISIG cleared.
#pragma once

#include <cstdint>
#include <optional>

#ifdef _WIN32
using ConsoleMode = std::uint32_t;
#else
#include <termios.h>
using ConsoleMode = struct termios;
#endif

// The raw form of `mode`: what enterRawMode sets when it finds `mode`.
ConsoleMode rawModeOf(ConsoleMode mode);

// The one owner of the console's saved mode for a run.
class Terminal {
 public:
  // Switches standard input to raw mode and saves the previous mode (see
  // oldState). Silent when standard input is not a console or the mode cannot
  // be set: nothing is saved then and the console keeps its mode.
  //
  // On Windows it also switches on the interpretation of VT sequences for a
  // console on standard output where that is off, because the screen is
  // cleared with such sequences; that output mode is put back by
  // restoreTerminal too.
  //
  // On Linux, once the mode is saved, SIGTERM, SIGHUP and SIGINT put it back
  // (with the pending input discarded) and end the process with status 0;
  // restoreTerminal hands these signals back to their previous handling.
  void enterRawMode();

  // Writes the saved mode back to standard input and discards the input
  // still pending there (what was typed while the client ran, keystrokes it
  // injected into its own console), so none of it reaches the shell; makes
  // no console call at all when no mode was saved. Failures are ignored. It
  // may run more than once.
  void restoreTerminal();

  // The input mode saved by enterRawMode, absent until the switch has
  // happened (and for good when it could not happen).
  const std::optional<ConsoleMode>& oldState() const { return oldState_; }

 private:
  std::optional<ConsoleMode> oldState_;
#ifdef _WIN32
  // The output mode of a console on standard output, saved when
  // enterRawMode had to switch on VT processing there.
  std::optional<std::uint32_t> oldOutputState_;
#endif
};
