#include "commands/keys_x11.h"

// Xlib defines Status, True, False and None as macros: it comes after the
// client's own headers, and nothing below uses the client's Status.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <string>

namespace {

constexpr std::array<Key, 5> kAllKeys{Key::Shift, Key::F5, Key::Escape, Key::Right, Key::Left};

KeySym keySym(Key key) {
  switch (key) {
    case Key::Shift: return XK_Shift_L;
    case Key::F5: return XK_F5;
    case Key::Escape: return XK_Escape;
    case Key::Right: return XK_Right;
    case Key::Left: return XK_Left;
  }
  return NoSymbol;
}

// Xlib's default handlers end the process when the server reports an error
// or the connection breaks. A keystroke that fails must go unnoticed instead:
// errors are ignored, and once the connection is lost Xlib marks the display
// dead and later requests do nothing.
int ignoreError(Display*, XErrorEvent*) { return 0; }
int ignoreIOError(Display*) { return 0; }
void keepRunning(Display*, void*) {}

class XTestKeyboard : public KeyInjector {
 public:
  XTestKeyboard(Display* display, std::array<KeyCode, 5> codes)
      : display_(display), codes_(codes) {}
  ~XTestKeyboard() override { XCloseDisplay(display_); }
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  void send(Key key, bool down) override {
    XTestFakeKeyEvent(display_, codes_[static_cast<size_t>(key)], down ? True : False,
                      CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
  std::array<KeyCode, 5> codes_;  // indexed by Key
};

}  // namespace

Result<std::unique_ptr<KeyInjector>> openXTestKeyboard(const char* displayName) {
  std::string name = XDisplayName(displayName);
  if (name.empty()) return std::unexpected(Error("没有 X 显示（DISPLAY 未设置）"));

  XSetErrorHandler(ignoreError);
  XSetIOErrorHandler(ignoreIOError);
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return std::unexpected(Error("无法打开 X 显示 " + name));
  XSetIOErrorExitHandler(display, keepRunning, nullptr);

  auto fail = [&](std::string message) {
    XCloseDisplay(display);
    return std::unexpected(Error(std::move(message)));
  };
  int eventBase, errorBase, major, minor;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor))
    return fail("X 显示 " + name + " 不支持 XTEST");
  std::array<KeyCode, 5> codes{};
  for (Key key : kAllKeys) {
    KeyCode code = XKeysymToKeycode(display, keySym(key));
    if (code == 0)
      return fail("X 显示 " + name + " 的键盘没有 " + XKeysymToString(keySym(key)) + " 键");
    codes[static_cast<size_t>(key)] = code;
  }
  return std::make_unique<XTestKeyboard>(display, codes);
}
