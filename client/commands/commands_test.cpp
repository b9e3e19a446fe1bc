/*
 * Runs commands through the real table and keystroke sequence, with a recording keyboard in place
 * of the system's. The events collect in sent_ and the entries in commandLog, so a test can check
 * what was pressed and what was logged.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "commands/keyboard.h"
#include "testing/recording_keyboard.h"

namespace {

// Each test starts with an empty log and a recording keyboard.
class ExecuteCommand : public ::testing::Test {
 protected:
  void SetUp() override { useKeyInjector(std::make_unique<RecordingKeyboard>(sent_)); }
  // Removes the recording keyboard while sent_ still exists; the fixture's members are destroyed
  // only after this.
  void TearDown() override { useKeyInjector(nullptr); }

  // Runs one command and logs it.
  void run(std::string_view command) { addToLog(commandLog, executeCommand(command)); }

  std::vector<KeyEvent> sent_;
  std::vector<std::string> commandLog;
};

const KeyEvent kShiftDown{Key::Shift, true}, kShiftUp{Key::Shift, false};
const KeyEvent kF5Down{Key::F5, true}, kF5Up{Key::F5, false};

}  // namespace

// Pauses are not key events, so the seven steps of the Shift keystroke leave five records, the
// last being the second release of Shift.
TEST_F(ExecuteCommand, PressesTheBoundKeyAndGivesItsLogEntry) {
  struct Case {
    std::string name;
    std::vector<KeyEvent> keys;
    std::string entry;  // after "[HH:MM:SS] "
  } cases[] = {
      {"PlayFromPresentSlide", {kShiftDown, kF5Down, kShiftUp, kF5Up, kShiftUp},
       "PlayFromPresentSlide"},
      {"PlayFromFirstSlide", {kF5Down, kF5Up}, "PlayFromFirstSlide"},
      {"Exit", {{Key::Escape, true}, {Key::Escape, false}}, "Exit"},
      {"SlideNext", {{Key::Right, true}, {Key::Right, false}}, "SlideNext"},
      {"SlidePreviously", {{Key::Left, true}, {Key::Left, false}}, "SlidePreviously"},
      // Unknown: no key, the name exactly as received.
      {"ExitPlay", {}, "未知命令：ExitPlay"},
      {"slidenext", {}, "未知命令：slidenext"},
      {"SLIDENEXT", {}, "未知命令：SLIDENEXT"},
      {"Slide Next", {}, "未知命令：Slide Next"},
      {" SlideNext", {}, "未知命令： SlideNext"},
      {"", {}, "未知命令："},
      {"100%", {}, "未知命令：100%"},
      {"%s%d", {}, "未知命令：%s%d"},
  };
  const std::regex timeOfDay(R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )");
  for (const Case& c : cases) {
    SCOPED_TRACE("command \"" + c.name + "\"");
    // Without this, events of earlier cases would count towards this one.
    sent_.clear();
    const std::string entry = executeCommand(c.name);
    EXPECT_EQ(sent_, c.keys);
    // The stamp "[HH:MM:SS] " takes 11 bytes. A shorter entry ends the test here, before
    // substr(11) could throw.
    ASSERT_GE(entry.size(), 11u);
    EXPECT_TRUE(std::regex_match(entry.substr(0, 11), timeOfDay)) << entry;
    EXPECT_EQ(entry.substr(11), c.entry);
  }
}

// A repeated command is neither merged nor skipped: two runs give two full press and release pairs
// and two entries.
TEST_F(ExecuteCommand, SameCommandTwicePressesTwice) {
  run("SlideNext");
  run("SlideNext");
  std::vector<KeyEvent> want = {
      {Key::Right, true}, {Key::Right, false}, {Key::Right, true}, {Key::Right, false}};
  EXPECT_EQ(sent_, want);
  ASSERT_EQ(commandLog.size(), 2u);
  EXPECT_TRUE(commandLog[0].ends_with("] SlideNext"));
  EXPECT_TRUE(commandLog[1].ends_with("] SlideNext"));
}

TEST_F(ExecuteCommand, LogKeepsTheLastEightOldestFirst) {
  // The names tell the commands apart: "c1" to "c20", unknown, so no keys.
  auto names = [](int first, int last) {
    std::vector<std::string> v;
    for (int i = first; i <= last; ++i) v.push_back("c" + std::to_string(i));
    return v;
  };
  // The full-width colon is three bytes in UTF-8, hence the 3. The colons in the time are ASCII,
  // so the search passes over them.
  auto logged = [this] {
    std::vector<std::string> v;
    for (const std::string& e : commandLog) v.push_back(e.substr(e.find("：") + 3));
    return v;
  };
  for (int i = 1; i <= 20; ++i) {
    run("c" + std::to_string(i));
    // Eight entries just fill the log; the ninth pushes out "c1". After twenty, "c13" to "c20"
    // remain.
    if (i == 8) {
      EXPECT_EQ(logged(), names(1, 8));
    }
    if (i == 9) {
      EXPECT_EQ(logged(), names(2, 9));
    }
  }
  EXPECT_EQ(logged(), names(13, 20));
  EXPECT_TRUE(sent_.empty());
}
