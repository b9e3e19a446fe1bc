// Linux: the choice, made once at start-up, of the way keystrokes go.
#pragma once

#include "base/error.h"

// What openKeyboard does, with the uinput device at `uinputPath` and the X
// display `displayName` (null: DISPLAY). Installs the uinput keyboard when
// it can be made, else the XTest one; when neither can, installs none and
// returns "无法发送按键：" followed by both reasons, joined by "，".
Status openKeyboardFrom(const char* uinputPath, const char* displayName);
