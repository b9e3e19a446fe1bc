// Writing text to the process's standard streams.
//
// Where a stream is a Windows console, the UTF-8 text is handed to the console
// as UTF-16 characters, so Chinese text and block characters show whatever
// the console's code page; everywhere else the UTF-8 bytes go out unchanged.
// Each call is one write with no buffering of its own; a failed write is
// ignored (nothing useful can be done about it).
#pragma once

#include <string_view>

void writeStdout(std::string_view utf8);
void writeStderr(std::string_view utf8);

// Makes a write to a pipe whose reader has gone fail like any other write
// instead of ending the process (POSIX sends SIGPIPE). Called once at start.
void ignoreBrokenPipes();
