// Windows: each key event is one SendInput call with one keyboard record.
#include <windows.h>

#include "commands/keyboard.h"

namespace {

struct VirtualKey {
  WORD code;
  bool extended;  // the arrows sit in the extended part of the keyboard
};

VirtualKey virtualKey(Key key) {
  switch (key) {
    case Key::Shift: return {VK_SHIFT, false};
    case Key::F5: return {VK_F5, false};
    case Key::Escape: return {VK_ESCAPE, false};
    case Key::Right: return {VK_RIGHT, true};
    case Key::Left: return {VK_LEFT, true};
  }
  return {0, false};
}

class SendInputKeyboard : public KeyInjector {
 public:
  void send(Key key, bool down) override {
    VirtualKey vk = virtualKey(key);
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk.code;
    // The system acts on the virtual-key code (KEYEVENTF_SCANCODE is not
    // set); the scan code goes along for applications that read it.
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyA(vk.code, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (vk.extended ? KEYEVENTF_EXTENDEDKEY : 0);
    input.ki.time = 0;  // stamped by the system
    input.ki.dwExtraInfo = 0;
    SendInput(1, &input, sizeof(INPUT));
  }
};

}  // namespace

Status openKeyboard() {
  useKeyInjector(std::make_unique<SendInputKeyboard>());
  return {};
}
