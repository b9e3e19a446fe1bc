/*
 * Builds the steps of a keystroke as plain data, then plays them on the calling thread through one
 * shared injector. sendKeystroke joins the two halves and does nothing until useKeyInjector has
 * installed an injector. The pauses block the caller for at least 3 + 10 = 13 ms per keystroke.
 */
#include <thread>

#include "commands/keyboard.h"

namespace {

using std::chrono::milliseconds;

// The pauses that let applications which poll the key state, rather than
// read events, see the key down, and keep keystrokes apart.
constexpr milliseconds kHeld{3};
constexpr milliseconds kAfter{10};

// Owns the injector: installing another destroys the previous one. No lock guards it, so a swap
// must not overlap a keystroke.
std::unique_ptr<KeyInjector> installed;

KeyStep press(Key k) { return {KeyStep::Press, k}; }
KeyStep release(Key k) { return {KeyStep::Release, k}; }
KeyStep pause(milliseconds t) { return {KeyStep::Pause, Key::Shift, t}; }

}  // namespace

std::vector<KeyStep> keystrokeSteps(Key key, Modifier modifier) {
  if (modifier == Modifier::none) return {press(key), pause(kHeld), release(key), pause(kAfter)};
  return {press(Key::Shift), press(key),    pause(kHeld),       release(Key::Shift),
          release(key),      pause(kAfter), release(Key::Shift)};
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

void sendKeystroke(Key key, Modifier modifier) {
  if (!installed) return;
  playKeystroke(keystrokeSteps(key, modifier), *installed);
}
