// The keyboard: the client's only way of acting on the system. The keys it
// presses, the events of one keystroke with their order and pauses, the small
// interface through which a platform sends one event, and the choice, made
// once at start-up, of the way keystrokes go.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

// The keys the client ever presses.
enum class Key { Shift, F5, Escape, Right, Left };

// Whether a keystroke is made with Shift held.
enum class Modifier { none, shift };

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

#ifndef _WIN32
// What openKeyboard does, with the uinput device at `uinputPath` and the X
// display `displayName` (null: DISPLAY). Installs the uinput keyboard when
// it can be made, else the XTest one; when neither can, installs none and
// returns "无法发送按键：" followed by both reasons, joined by "，".
Status openKeyboardFrom(const char* uinputPath, const char* displayName);
#endif

// Injects one keystroke into the system's keyboard input, for whichever
// window has the focus: `key`, with Shift held when `modifier` says so.
// Returns when the whole sequence, pauses included, has been sent (at least
// 13 ms); failures go unnoticed.
void sendKeystroke(Key key, Modifier modifier = Modifier::none);

// One step of a keystroke: a press or release of a key, or a pause.
struct KeyStep {
  enum Kind { Press, Release, Pause };
  Kind kind;
  Key key = Key::Shift;                 // for Press and Release
  std::chrono::milliseconds pause{0};  // for Pause: the least time to wait

  friend bool operator==(const KeyStep&, const KeyStep&) = default;
};

// The steps that `sendKeystroke(key, modifier)` carries out. A plain key:
//   press key, pause 3 ms, release key, pause 10 ms.
// With Shift:
//   press Shift, press key, pause 3 ms, release Shift, release key,
//   pause 10 ms, release Shift.
// Shift goes up before the key, so the application sees the key go down
// while Shift is held; the closing second release of Shift makes sure no
// modifier is left held down.
std::vector<KeyStep> keystrokeSteps(Key key, Modifier modifier);

// Sends single key events to the system, one way per platform. An event the
// system refuses goes unnoticed: the caller cannot do anything about it.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // Sends the press (`down`) or the release of `key` and returns once it has
  // been handed to the system.
  virtual void send(Key key, bool down) = 0;
};

// Carries out `steps`: each press or release through `injector`, each pause
// by sleeping at least its time.
void playKeystroke(std::span<const KeyStep> steps, KeyInjector& injector);

// Makes `injector` the one sendKeystroke uses from now on (null: none, every
// keystroke is dropped). openKeyboard installs the platform's; tests install
// their own.
void useKeyInjector(std::unique_ptr<KeyInjector> injector);
