// Linux under X11: keystrokes through the XTEST extension of the X server.
// They reach the X applications of that display (under Wayland only those
// running on Xwayland).
#pragma once

#include <memory>

#include "commands/keyboard.h"
#include "base/error.h"

// Opens `displayName` (null: the display named by DISPLAY) and checks that
// it has the XTEST extension and keys for the keysyms Shift_L, F5, Escape,
// Right and Left. Fails with
//   "没有 X 显示（DISPLAY 未设置）"            no display named at all,
//   "无法打开 X 显示 <name>"                   the server cannot be reached,
//   "X 显示 <name> 不支持 XTEST"               no XTEST extension,
//   "X 显示 <name> 的键盘没有 <keysym> 键"      a key missing from the keymap.
// Each event is flushed to the server as it is sent. Should the server go
// away later, keystrokes are dropped and the client carries on.
Result<std::unique_ptr<KeyInjector>> openXTestKeyboard(const char* displayName);
