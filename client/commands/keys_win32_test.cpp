// SendInput for real: a window of the test's own holds the focus and records
// the key messages that the system makes of the injected events.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/keyboard.h"

namespace {

// A key message as the focused application sees it.
struct Seen {
  UINT message;      // WM_KEYDOWN or WM_KEYUP (WM_SYS* would be a fault)
  WPARAM vk;         // virtual-key code
  bool extended;     // lParam bit 24
  unsigned scan;     // lParam bits 16 to 23
  bool shiftHeld;    // GetKeyState(VK_SHIFT) while the message is handled
  LPARAM extra;      // GetMessageExtraInfo(): the record's dwExtraInfo
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    const char* kind = s.message == WM_KEYDOWN ? "down" : s.message == WM_KEYUP ? "up" : "sys";
    return os << "{vk 0x" << std::hex << s.vk << " " << kind << " scan 0x" << s.scan
              << (s.extended ? " extended" : "") << (s.shiftHeld ? " shift" : "") << " extra "
              << s.extra << std::dec << "}";
  }
};

std::vector<Seen>* recorded = nullptr;

LRESULT CALLBACK recordKeys(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      if (recorded != nullptr)
        recorded->push_back({message, w, ((l >> 24) & 1) != 0,
                             static_cast<unsigned>((l >> 16) & 0xFF),
                             (GetKeyState(VK_SHIFT) & 0x8000) != 0, GetMessageExtraInfo()});
      return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

class FocusedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordKeys;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"clicker_keys_test";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"keys", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                              100, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    SetFocus(window_);
    pump(0);
    recorded = &seen_;
    ASSERT_FALSE(openKeyboard());
  }
  void TearDown() override {
    recorded = nullptr;
    DestroyWindow(window_);
  }

  // Handles window messages until `count` key messages have been recorded
  // or a generous time has passed (a failure, not a measurement).
  void pump(size_t count) {
    ULONGLONG giveUp = GetTickCount64() + 20000;
    do {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (seen_.size() >= count) return;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    } while (GetTickCount64() < giveUp);
  }

  HWND window_ = nullptr;
  std::vector<Seen> seen_;
};

// Scan codes of the keys on a standard keyboard (set 1).
constexpr unsigned kShiftScan = 0x2A, kF5Scan = 0x3F, kEscScan = 0x01, kRightScan = 0x4D,
                   kLeftScan = 0x4B;

Seen down(WPARAM vk, unsigned scan, bool shift = false, bool extended = false) {
  return {WM_KEYDOWN, vk, extended, scan, shift, 0};
}
Seen up(WPARAM vk, unsigned scan, bool shift = false, bool extended = false) {
  return {WM_KEYUP, vk, extended, scan, shift, 0};
}

}  // namespace

TEST_F(FocusedWindow, EachCommandReachesTheFocusedWindow) {
  struct Case {
    const char* command;
    std::vector<Seen> want;
  } cases[] = {
      // F5 goes down while Shift is held; Shift goes up before F5; the
      // closing second release of Shift arrives too.
      {"PlayFromPresentSlide",
       {down(VK_SHIFT, kShiftScan, true), down(VK_F5, kF5Scan, true), up(VK_SHIFT, kShiftScan),
        up(VK_F5, kF5Scan), up(VK_SHIFT, kShiftScan)}},
      {"PlayFromFirstSlide", {down(VK_F5, kF5Scan), up(VK_F5, kF5Scan)}},
      {"Exit", {down(VK_ESCAPE, kEscScan), up(VK_ESCAPE, kEscScan)}},
      {"SlideNext",
       {down(VK_RIGHT, kRightScan, false, true), up(VK_RIGHT, kRightScan, false, true)}},
      {"SlidePreviously",
       {down(VK_LEFT, kLeftScan, false, true), up(VK_LEFT, kLeftScan, false, true)}},
  };
  // A message beyond those expected would show among the next command's.
  for (const Case& c : cases) {
    seen_.clear();
    commandHandlers.at(c.command)();
    pump(c.want.size());
    EXPECT_EQ(seen_, c.want) << c.command;
  }
}
