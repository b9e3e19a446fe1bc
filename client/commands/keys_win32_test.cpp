// SendInput for real: a window of the test's own holds the focus and records
// the key messages that the system makes of the injected events.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "commands/commands.h"
#include "commands/keyboard.h"
#include "testing/key_window_win32.h"

namespace {

class FocusedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.emplace(L"keys");
    ASSERT_NE(window_->handle(), nullptr);
    window_->pump(0);
    ASSERT_FALSE(openKeyboard());
  }
  void TearDown() override { window_.reset(); }

  std::optional<KeyWindow> window_;
};

// Scan codes of the keys on a standard keyboard (set 1).
constexpr unsigned kShiftScan = 0x2A, kF5Scan = 0x3F, kEscScan = 0x01, kRightScan = 0x4D,
                   kLeftScan = 0x4B;

KeyMessage down(WPARAM vk, unsigned scan, bool shift = false, bool extended = false) {
  return {WM_KEYDOWN, vk, extended, scan, shift, 0};
}
KeyMessage up(WPARAM vk, unsigned scan, bool shift = false, bool extended = false) {
  return {WM_KEYUP, vk, extended, scan, shift, 0};
}

}  // namespace

TEST_F(FocusedWindow, EachCommandReachesTheFocusedWindow) {
  struct Case {
    const char* command;
    std::vector<KeyMessage> want;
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
    window_->seen().clear();
    commandHandlers.at(c.command)();
    window_->pump(c.want.size());
    EXPECT_EQ(window_->seen(), c.want) << c.command;
  }
}
