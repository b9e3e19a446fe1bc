#include "commands/keys_x11.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/keyboard.h"
#include "testing/xvfb_server.h"

// After the client's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A key event as an X application sees it.
struct Seen {
  std::string keysym;
  bool down;
  bool shiftHeld;  // Shift in the modifier state when the event happened
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.keysym << (s.down ? " down" : " up") << (s.shiftHeld ? " (shift)" : "");
  }
};

// An X client of the test's own: a window that holds the keyboard focus and
// records the key events it receives.
class FocusedWindow {
 public:
  explicit FocusedWindow(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent ev;
    do XNextEvent(display_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The next `count` key events; fewer if they have not all come within a
  // generous time (a failure, not a measurement).
  std::vector<Seen> next(size_t count) {
    std::vector<Seen> seen;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < count && std::chrono::steady_clock::now() < giveUp) {
      if (XPending(display_) == 0) {
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      const char* name = XKeysymToString(XLookupKeysym(&ev.xkey, 0));
      seen.push_back({name ? name : "?", ev.type == KeyPress, (ev.xkey.state & ShiftMask) != 0});
    }
    return seen;
  }

  // Key events that came beyond those taken.
  size_t pending() {
    XSync(display_, False);
    size_t n = 0;
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) ++n;
    }
    return n;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

}  // namespace

// The whole road on a real X server: command name, key action, XTest, and
// the events that the focused application receives.
TEST(XTestKeyboard, FocusedApplicationReceivesEachCommandsKeys) {
  XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  FocusedWindow app(server.display());
  ASSERT_TRUE(app.ok());
  // No uinput here, so the choice falls on XTest.
  auto opened = openKeyboardFrom("/nonexistent/uinput", server.display().c_str());
  ASSERT_FALSE(opened) << opened->message();

  struct Case {
    const char* command;
    std::vector<Seen> want;
  } cases[] = {
      // F5 goes down while Shift is held. The closing second release of
      // Shift reaches no application: X drops the release of a key that is
      // not down.
      {"PlayFromPresentSlide",
       {{"Shift_L", true, false},
        {"F5", true, true},
        {"Shift_L", false, true},
        {"F5", false, false}}},
      {"PlayFromFirstSlide", {{"F5", true, false}, {"F5", false, false}}},
      {"Exit", {{"Escape", true, false}, {"Escape", false, false}}},
      {"SlideNext", {{"Right", true, false}, {"Right", false, false}}},
      {"SlidePreviously", {{"Left", true, false}, {"Left", false, false}}},
      {"SlideNext", {{"Right", true, false}, {"Right", false, false}}},
  };
  for (const Case& c : cases) {
    executeCommand(c.command);
    EXPECT_EQ(app.next(c.want.size()), c.want) << c.command;
  }
  executeCommand("ExitPlay");  // unknown: no key
  EXPECT_EQ(app.pending(), 0u);
  useKeyInjector(nullptr);
}

TEST(XTestKeyboard, ServerGoneKeystrokesAreDroppedAndTheClientGoesOn) {
  XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  auto keyboard = openXTestKeyboard(server.display().c_str());
  ASSERT_TRUE(keyboard) << keyboard.error().message();
  useKeyInjector(std::move(*keyboard));
  server.stop();
  EXPECT_TRUE(executeCommand("SlideNext").ends_with("] SlideNext"));
  EXPECT_TRUE(executeCommand("PlayFromPresentSlide").ends_with("] PlayFromPresentSlide"));
  useKeyInjector(nullptr);
}

TEST(OpenXTestKeyboard, ReportsAServerThatCannotBeReached) {
  XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  std::string display = server.display();
  server.stop();
  auto keyboard = openXTestKeyboard(display.c_str());
  ASSERT_FALSE(keyboard);
  EXPECT_EQ(keyboard.error().message(), "无法打开 X 显示 " + display);
}
