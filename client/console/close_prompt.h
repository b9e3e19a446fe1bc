// The pause before a console window of the client's own closes.
//
// A clicker.exe started by a double-click gets a console window that exists
// for it alone and closes the moment it ends, taking the one log line that
// says why with it. There, and only there, the client asks for a key press
// before it ends.
#pragma once

// Whether the console belongs to this process alone (GetConsoleProcessList
// counts 1: no shell or other program shares it) and standard input is that
// console, not redirected. Asked at start-up, before anything else could
// attach to the console. Always false on Linux, where a terminal outlives
// the programs run in it.
bool consoleIsOwnWindow();

// Writes "按任意键关闭窗口……" to standard output and waits until a key is
// pressed in the console on standard input. Called after the way-out actions
// of the run, only when consoleIsOwnWindow said so.
void waitForKeyBeforeClosing();
