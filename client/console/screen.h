// The one screen the client shows: the QR code, the pairing address, a rule
// and the command log, drawn whole on standard output.
#pragma once

// Erases the display and homes the cursor (ESC "[2J" ESC "[H").
void clearScreen();

// Draws the screen anew from qrCodeLines, slideURL and commandLog:
// clearScreen, each QR row, an empty line, "扫码网址: " and the address, a
// rule of 40 "─", "实时指令:", then each log entry, oldest first. Each item is
// one write ending in LF; nothing is padded or cut to the console's width.
// The address and the log entries hold text from the network, so their
// control characters are shown escaped.
void renderScreen();
