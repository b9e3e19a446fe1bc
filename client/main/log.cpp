/*
 * Stamps a message with the local time and hands it to standard error in one call.
 */
#include "main/log.h"

#include "console/output.h"
#include "main/clock.h"
#include "main/text.h"

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = localDateTime();
  line += ' ';
  line += escapeControls(message);
  line += '\n';
  writeStderr(line);
}
