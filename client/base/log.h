// The program's one logger: every failure becomes one line on standard error.
#pragma once

#include <string_view>

// Writes "YYYY/MM/DD HH:MM:SS message" in local time, with a line feed added
// only when the message does not end in one, as a single write to standard
// error. Control characters in the message are shown escaped (see
// escapeForTerminal), because messages quote text that came from the network.
void logLine(std::string_view message);
