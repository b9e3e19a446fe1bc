// The events of one keystroke, their order and pauses, shared by every
// platform; and the small interface through which a platform sends one event.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// The keys the client ever presses.
enum class Key { Shift, F5, Escape, Right, Left };

// One step of a keystroke: a press or release of a key, or a pause.
struct KeyStep {
  enum Kind { Press, Release, Pause };
  Kind kind;
  Key key = Key::Shift;                 // for Press and Release
  std::chrono::milliseconds pause{0};  // for Pause: the least time to wait

  friend bool operator==(const KeyStep&, const KeyStep&) = default;
};

// The steps that `sendKeystroke(key, modifiers)` carries out. A plain key:
//   press key, pause 3 ms, release key, pause 10 ms.
// With "shift":
//   press Shift, press key, pause 3 ms, release Shift, release key,
//   pause 10 ms, release Shift.
// Shift goes up before the key, so the application sees the key go down
// while Shift is held; the closing second release of Shift makes sure no
// modifier is left held down. Empty for a key name outside "f5", "esc",
// "right", "left", or modifiers other than none or the single "shift".
std::vector<KeyStep> keystrokeSteps(std::string_view key,
                                    std::span<const std::string_view> modifiers);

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
