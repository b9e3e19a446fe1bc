// Linux: keystrokes through a virtual keyboard of the kernel's input
// subsystem (/dev/uinput). Every application sees them as coming from a real
// keyboard, under X11, Wayland or the text console alike.
#pragma once

#include <memory>

#include "commands/keyboard.h"
#include "base/error.h"

// Writes each event as the kernel reads it from a uinput device: an EV_KEY
// record (KEY_LEFTSHIFT, KEY_F5, KEY_ESC, KEY_RIGHT or KEY_LEFT; value 1 for a
// press, 0 for a release) followed by an EV_SYN/SYN_REPORT record, both in one
// write, the time fields left zero for the kernel to stamp.
class UinputKeyboard : public KeyInjector {
 public:
  // Takes ownership of `fd`: a uinput device made by openUinputKeyboard, or,
  // in tests, any writable descriptor.
  explicit UinputKeyboard(int fd) : fd_(fd) {}
  // Removes the virtual keyboard and closes the descriptor.
  ~UinputKeyboard() override;
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  void send(Key key, bool down) override;

 private:
  int fd_;
};

// Opens `path` (normally "/dev/uinput") for writing and makes a virtual
// keyboard named "clicker" there that can send the five keys. Fails with
// "打开 <path> 失败：<reason>" when the device cannot be opened, or
// "<path> 无法建立虚拟键盘：<reason>" when it refuses the set-up.
// The desktop takes a moment to pick up a new device, so this is done at
// start-up, well before the first command.
Result<std::unique_ptr<UinputKeyboard>> openUinputKeyboard(const char* path);
