#include "commands/keystroke.h"

#include <thread>

#include "commands/keys.h"

namespace {

using std::chrono::milliseconds;

// The pauses that let applications which poll the key state, rather than
// read events, see the key down, and keep keystrokes apart.
constexpr milliseconds kHeld{3};
constexpr milliseconds kAfter{10};

std::unique_ptr<KeyInjector> installed;

bool keyNamed(std::string_view name, Key& key) {
  if (name == "f5") key = Key::F5;
  else if (name == "esc") key = Key::Escape;
  else if (name == "right") key = Key::Right;
  else if (name == "left") key = Key::Left;
  else return false;
  return true;
}

KeyStep press(Key k) { return {KeyStep::Press, k}; }
KeyStep release(Key k) { return {KeyStep::Release, k}; }
KeyStep pause(milliseconds t) { return {KeyStep::Pause, Key::Shift, t}; }

}  // namespace

std::vector<KeyStep> keystrokeSteps(std::string_view keyName,
                                    std::span<const std::string_view> modifiers) {
  Key key;
  if (!keyNamed(keyName, key)) return {};
  if (modifiers.empty()) return {press(key), pause(kHeld), release(key), pause(kAfter)};
  if (modifiers.size() == 1 && modifiers[0] == "shift")
    return {press(Key::Shift), press(key),          pause(kHeld),         release(Key::Shift),
            release(key),      pause(kAfter),       release(Key::Shift)};
  return {};
}

void playKeystroke(std::span<const KeyStep> steps, KeyInjector& injector) {
  for (const KeyStep& step : steps) {
    switch (step.kind) {
      case KeyStep::Press: injector.send(step.key, true); break;
      case KeyStep::Release: injector.send(step.key, false); break;
      case KeyStep::Pause: std::this_thread::sleep_for(step.pause); break;
    }
  }
}

void useKeyInjector(std::unique_ptr<KeyInjector> injector) { installed = std::move(injector); }

void sendKeystroke(std::string_view key, std::span<const std::string_view> modifiers) {
  if (!installed) return;
  playKeystroke(keystrokeSteps(key, modifiers), *installed);
}
