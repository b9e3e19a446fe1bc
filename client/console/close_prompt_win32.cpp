#include <windows.h>

#include "base/output.h"
#include "console/close_prompt.h"

bool consoleIsOwnWindow() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return false;
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void waitForKeyBeforeClosing() {
  writeStdout("按任意键关闭窗口……");
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // Input events of every kind arrive here (mouse, focus, a key let go);
  // only a key going down ends the wait. A failed read ends it too: there is
  // no console left to wait on.
  for (;;) {
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}
