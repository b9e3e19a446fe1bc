// The one screen the client shows: the QR code, the pairing address, a rule
// and the command log. The run owns what the screen shows; drawing it is
// turning that into text, which the run writes out.
#pragma once

#include <string>
#include <vector>

// What the screen shows.
struct ScreenModel {
  // The pairing page address: base URL, "/slide/", pairing token.
  std::string slideURL;
  // The QR code of slideURL as rows of block characters, all of equal length.
  std::vector<std::string> qrCodeLines;
  // Command log entries, oldest first (see addToLog).
  std::vector<std::string> commandLog;
};

// The bytes that erase the display and home the cursor (ESC "[2J" ESC "[H").
std::string clearScreen();

// The whole screen drawn anew from `model`: clearScreen, each QR row, an empty
// line, "扫码网址: " and the address, a rule of 40 "─", "实时指令:", then each
// log entry, oldest first, every item ending in LF; nothing is padded or cut
// to the console's width. The address and the log entries hold text from the
// network, so their control characters are shown escaped. The caller writes
// it in one write, so a redraw costs one system call however many lines it
// has.
std::string renderScreen(const ScreenModel& model);
