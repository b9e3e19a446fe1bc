// Keyboard input synthesis: the client's only way of acting on the system.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

// Gets the keyboard ready. Called once at start-up, after the first screen
// and before the first command; until it has succeeded, sendKeystroke sends
// nothing.
//
// Windows: always succeeds (SendInput needs no set-up).
// Linux: chooses the way keystrokes go, once for the whole run: a virtual
// keyboard made through /dev/uinput when that device opens for writing (it
// reaches every application, under X11, Wayland or the text console), else
// the XTEST extension of the X display named by DISPLAY. When neither is
// available the error says why, e.g.
//   "无法发送按键：打开 /dev/uinput 失败：No such file or directory，没有 X 显示（DISPLAY 未设置）"
// and every keystroke is dropped; the rest of the client works as usual.
Status openKeyboard();

// Injects one keystroke into the system's keyboard input, for whichever
// window has the focus. `key` is "f5", "esc", "right" or "left"; `modifiers`
// is empty or holds the single name "shift". Returns when the whole sequence,
// pauses included, has been sent (at least 13 ms); failures go unnoticed.
// Any other key or modifier name sends nothing.
void sendKeystroke(std::string_view key, std::span<const std::string_view> modifiers);
