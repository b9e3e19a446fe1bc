#include "console/screen.h"

#include <string>

#include "console/output.h"
#include "main/state.h"
#include "main/text.h"

namespace {

void writeLine(std::string text) {
  text += '\n';
  writeStdout(text);
}

std::string rule() {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "─";
  return line;
}

}  // namespace

void clearScreen() { writeStdout("\x1b[2J\x1b[H"); }

void renderScreen() {
  clearScreen();
  for (const std::string& row : qrCodeLines) writeLine(row);
  writeLine("\n扫码网址: " + escapeControls(slideURL));
  writeLine(rule());
  writeLine("实时指令:");
  for (const std::string& entry : commandLog) writeLine(escapeControls(entry));
}
