/*
 * Builds the display as one string and writes nothing itself. QR rows go in as they are, while the
 * address and log entries are escaped before their line feed is added.
 */
#include "console/screen.h"

#include "base/text.h"

namespace {

void appendLine(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

std::string rule() {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "─";
  return line;
}

}  // namespace

std::string clearScreen() { return "\x1b[2J\x1b[H"; }

std::string renderScreen(const ScreenModel& model) {
  std::string out = clearScreen();
  for (const std::string& row : model.qrCodeLines) appendLine(out, row);
  // The leading line feed makes the empty line below the QR code.
  appendLine(out, "\n扫码网址: " + escapeForTerminal(model.slideURL));
  appendLine(out, rule());
  appendLine(out, "实时指令:");
  for (const std::string& entry : model.commandLog) appendLine(out, escapeForTerminal(entry));
  return out;
}
