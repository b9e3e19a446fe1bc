/*
 * Compares the step lists of keystrokeSteps whole, so a changed order, pause or extra release
 * fails. The steps are only data here: no injector is needed and no pause is slept. PrintTo puts a
 * differing step into words.
 */
#include <gtest/gtest.h>

#include <vector>

#include "commands/keyboard.h"

using std::chrono::milliseconds;

// For readable failures.
void PrintTo(const KeyStep& s, std::ostream* os) {
  // Indexed by the value of Key, so the names must keep the enum's order: Key::Escape is 2 and
  // gives "Escape".
  static const char* const keys[] = {"Shift", "F5", "Escape", "Right", "Left"};
  if (s.kind == KeyStep::Pause) *os << "pause " << s.pause.count() << " ms";
  else *os << (s.kind == KeyStep::Press ? "press " : "release ") << keys[static_cast<int>(s.key)];
}

namespace {

KeyStep press(Key k) { return {KeyStep::Press, k}; }
KeyStep release(Key k) { return {KeyStep::Release, k}; }
// KeyStep's equality compares the key of a pause too, so this filler must match the one
// keystrokeSteps uses.
KeyStep pause(int ms) { return {KeyStep::Pause, Key::Shift, milliseconds(ms)}; }

}  // namespace

TEST(KeystrokeSteps, EachKeyWithItsOrderAndPauses) {
  struct Case {
    Key key;
    Modifier modifier;
    std::vector<KeyStep> want;
  } cases[] = {
      {Key::F5, Modifier::shift,
       {press(Key::Shift), press(Key::F5), pause(3), release(Key::Shift), release(Key::F5),
        pause(10), release(Key::Shift)}},
      {Key::F5, Modifier::none, {press(Key::F5), pause(3), release(Key::F5), pause(10)}},
      {Key::Escape, Modifier::none, {press(Key::Escape), pause(3), release(Key::Escape), pause(10)}},
      {Key::Right, Modifier::none, {press(Key::Right), pause(3), release(Key::Right), pause(10)}},
      {Key::Left, Modifier::none, {press(Key::Left), pause(3), release(Key::Left), pause(10)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keystrokeSteps(c.key, c.modifier), c.want)
        << static_cast<int>(c.key) << (c.modifier == Modifier::shift ? " with Shift" : "");
  }
}
