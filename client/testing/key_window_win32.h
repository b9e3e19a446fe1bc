// Test helper (Windows): a window of the test's own, in front and holding the
// focus, that records the key messages the system delivers to it, as the
// presentation program in front would receive them.
//
// One window in front per machine: the tests that use one take turns (a
// ctest resource lock).
#pragma once

#include <windows.h>

#include <cstddef>
#include <ostream>
#include <vector>

// A key message as the focused window sees it.
struct KeyMessage {
  UINT message;    // WM_KEYDOWN or WM_KEYUP (WM_SYS* would be a fault)
  WPARAM vk;       // virtual-key code
  bool extended;   // lParam bit 24
  unsigned scan;   // lParam bits 16 to 23
  bool shiftHeld;  // GetKeyState(VK_SHIFT) while the message is handled
  LPARAM extra;    // GetMessageExtraInfo(): the input record's dwExtraInfo
  friend bool operator==(const KeyMessage&, const KeyMessage&) = default;
  friend std::ostream& operator<<(std::ostream& os, const KeyMessage& m);
};

class KeyWindow {
 public:
  // Creates the window, shows it and gives it the focus; handle() is null
  // when that failed.
  explicit KeyWindow(const wchar_t* title);
  ~KeyWindow();
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  HWND handle() const { return window_; }
  // The key messages handled so far, in order.
  std::vector<KeyMessage>& seen() { return seen_; }

  // Handles the thread's window messages until `count` key messages have
  // been recorded or a generous time has passed (a failure, not a
  // measurement).
  void pump(std::size_t count);
  // Handles them until `process` ends, then those still queued; its exit
  // status, or -1 when it is still running after a generous time (then it
  // is ended).
  int pumpUntilExit(HANDLE process);

 private:
  static LRESULT CALLBACK record(HWND window, UINT message, WPARAM w, LPARAM l);

  HWND window_ = nullptr;
  std::vector<KeyMessage> seen_;
};
