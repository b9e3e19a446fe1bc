#include "commands/keystroke.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using std::chrono::milliseconds;

// For readable failures.
void PrintTo(const KeyStep& s, std::ostream* os) {
  static const char* const keys[] = {"Shift", "F5", "Escape", "Right", "Left"};
  if (s.kind == KeyStep::Pause) *os << "pause " << s.pause.count() << " ms";
  else *os << (s.kind == KeyStep::Press ? "press " : "release ") << keys[static_cast<int>(s.key)];
}

namespace {

KeyStep press(Key k) { return {KeyStep::Press, k}; }
KeyStep release(Key k) { return {KeyStep::Release, k}; }
KeyStep pause(int ms) { return {KeyStep::Pause, Key::Shift, milliseconds(ms)}; }

std::vector<KeyStep> steps(std::string_view key, std::vector<std::string_view> modifiers) {
  return keystrokeSteps(key, modifiers);
}

}  // namespace

TEST(KeystrokeSteps, EachKeyWithItsOrderAndPauses) {
  struct Case {
    std::string_view key;
    std::vector<std::string_view> modifiers;
    std::vector<KeyStep> want;
  } cases[] = {
      {"f5", {"shift"},
       {press(Key::Shift), press(Key::F5), pause(3), release(Key::Shift), release(Key::F5),
        pause(10), release(Key::Shift)}},
      {"f5", {}, {press(Key::F5), pause(3), release(Key::F5), pause(10)}},
      {"esc", {}, {press(Key::Escape), pause(3), release(Key::Escape), pause(10)}},
      {"right", {}, {press(Key::Right), pause(3), release(Key::Right), pause(10)}},
      {"left", {}, {press(Key::Left), pause(3), release(Key::Left), pause(10)}},
  };
  for (const Case& c : cases) {
    std::vector<KeyStep> got = steps(c.key, c.modifiers);
    EXPECT_EQ(got, c.want) << c.key << " with " << c.modifiers.size() << " modifiers";
  }
}

TEST(KeystrokeSteps, NamesOutsideTheContractSendNothing) {
  struct Case {
    std::string_view key;
    std::vector<std::string_view> modifiers;
  } cases[] = {
      {"F5", {}}, {"space", {}}, {"", {}}, {"f5", {"ctrl"}}, {"f5", {"shift", "shift"}},
  };
  for (const Case& c : cases) EXPECT_TRUE(steps(c.key, c.modifiers).empty()) << c.key;
}
