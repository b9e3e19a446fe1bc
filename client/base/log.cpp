/*
 * Turns a message into one stamped line, dropping its final line feed before escaping would show
 * it as "\x0a".
 */
#include "base/log.h"

#include "base/output.h"
#include "base/clock.h"
#include "base/text.h"

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = localDateTime();
  line += ' ';
  line += escapeForTerminal(message);
  line += '\n';
  writeStderr(line);
}
