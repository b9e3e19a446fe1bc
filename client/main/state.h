// The program-wide state shared between the parts of the client. Each item
// exists once for the whole run and is touched only by the single thread of
// control, so no lock guards it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The most entries the command log keeps.
inline constexpr std::size_t maxLogLines = 8;

// Command log entries, oldest first, at most maxLogLines. Emptied at start-up,
// then changed only by addToLog; read by renderScreen.
extern std::vector<std::string> commandLog;

// The QR code of slideURL as rows of block characters, all of equal length.
// Replaced whole by renderQRCode; read by renderScreen.
extern std::vector<std::string> qrCodeLines;

// The pairing page address: base URL, "/slide/", pairing token. Formed once
// at start-up.
extern std::string slideURL;
