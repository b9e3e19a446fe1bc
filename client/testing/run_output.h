// Test helpers that read what a run of the built client wrote.
#pragma once

#include <string>
#include <vector>

// The standard-error lines of a run, each without its "YYYY/MM/DD HH:MM:SS "
// stamp; a line without a valid stamp is kept whole, prefixed with "?". The
// notice that no keystrokes can be sent is left out: whether it appears
// depends on the machine (an X display, access to /dev/uinput), and the
// keyboard has tests of its own.
std::vector<std::string> logLines(const std::string& text);

// How often `what` stands in `text`.
int occurrences(const std::string& text, const std::string& what);
