#include "commands/keyboard.h"
#include "commands/keys_uinput.h"
#include "commands/keys_x11.h"

Status openKeyboardFrom(const char* uinputPath, const char* displayName) {
  // uinput first: it reaches every application, not only those of one X
  // display.
  auto uinput = openUinputKeyboard(uinputPath);
  if (uinput) {
    useKeyInjector(std::move(*uinput));
    return {};
  }
  auto xtest = openXTestKeyboard(displayName);
  if (xtest) {
    useKeyInjector(std::move(*xtest));
    return {};
  }
  useKeyInjector(nullptr);
  return Error("无法发送按键：" + uinput.error().message() + "，" + xtest.error().message());
}

Status openKeyboard() { return openKeyboardFrom("/dev/uinput", nullptr); }
