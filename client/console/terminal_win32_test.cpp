/*
 * Runs Terminal against a real console and reads the modes back from it. Each test first sets a
 * known mode through in_ or out_, so the expected values do not depend on how the console started.
 * Covered are the input switch and its undoing, a restore with nothing saved, standard input that
 * is not a console, and VT output that is off or already on.
 */
#include "console/terminal.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "testing/own_console_win32.h"

namespace {

constexpr DWORD kVtProcessing = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING

class RawModeOnAConsole : public OwnConsole {
 protected:
  Terminal terminal;
};

// Puts `h` in place of standard input for the life of the object.
class StdinFrom {
 public:
  // Terminal asks GetStdHandle on each call, so replacing the process-wide handle is enough to
  // redirect it. The handle stays the caller's to close.
  explicit StdinFrom(HANDLE h) : saved_(GetStdHandle(STD_INPUT_HANDLE)) {
    SetStdHandle(STD_INPUT_HANDLE, h);
  }
  ~StdinFrom() { SetStdHandle(STD_INPUT_HANDLE, saved_); }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  HANDLE saved_;
};

}  // namespace

TEST(RawModeOf, ClearsProcessedLineAndEchoAndSetsVirtualTerminalInput) {
  struct Case {
    ConsoleMode before, raw;
  } cases[] = {
      {0x01F7, 0x03F0},  // the usual console default
      {0x0007, 0x0200},
      {0x03F0, 0x03F0},  // already raw
      {0x0000, 0x0200},
      {0xFFFFFFFF, 0xFFFFFFF8},  // every other bit is kept
  };
  for (const Case& c : cases) EXPECT_EQ(rawModeOf(c.before), c.raw) << std::hex << c.before;
}

TEST_F(RawModeOnAConsole, SwitchesTheInputAndPutsItBack) {
  // The three low bits are on and 0x0200 is off, so each bit that raw mode touches has to change.
  ASSERT_TRUE(SetConsoleMode(in_, 0x01F7));
  terminal.enterRawMode();
  ASSERT_TRUE(terminal.oldState().has_value());
  EXPECT_EQ(*terminal.oldState(), 0x01F7u);
  EXPECT_EQ(modeOf(in_), 0x03F0u);

  // A key typed while raw, never read: it must not reach whoever reads next.
  INPUT_RECORD key{};
  key.EventType = KEY_EVENT;
  // One press of Q, with its virtual key, scan code and character, and no modifier keys held.
  key.Event.KeyEvent = {TRUE, 1, 'Q', 0x10, {L'q'}, 0};
  DWORD written = 0, pending = 0;
  ASSERT_TRUE(WriteConsoleInputW(in_, &key, 1, &written));
  ASSERT_TRUE(GetNumberOfConsoleInputEvents(in_, &pending));
  ASSERT_EQ(pending, 1u);

  terminal.restoreTerminal();
  EXPECT_EQ(modeOf(in_), 0x01F7u);
  ASSERT_TRUE(GetNumberOfConsoleInputEvents(in_, &pending));
  EXPECT_EQ(pending, 0u);

  // A second run writes the same saved mode again.
  ASSERT_TRUE(SetConsoleMode(in_, 0x0007));
  // The mode was just changed to 0x0007, so finding 0x01F7 afterwards proves that this second call
  // wrote it.
  terminal.restoreTerminal();
  EXPECT_EQ(modeOf(in_), 0x01F7u);
}

TEST_F(RawModeOnAConsole, WithNothingSavedRestoreLeavesTheConsoleAlone) {
  ASSERT_TRUE(SetConsoleMode(in_, 0x0087));
  terminal.restoreTerminal();
  EXPECT_EQ(modeOf(in_), 0x0087u);
}

TEST_F(RawModeOnAConsole, RedirectedInputLeavesNoSavedModeAndTheConsoleAlone) {
  ASSERT_TRUE(SetConsoleMode(in_, 0x01F7));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE pipeRead, pipeWrite;
  ASSERT_TRUE(CreatePipe(&pipeRead, &pipeWrite, &sa, 0));
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    HANDLE stdinHandle;
  } cases[] = {{"NUL", nul}, {"pipe", pipeRead}, {"no standard input", nullptr}};
  // A null handle stands for a process without standard input. GetConsoleMode fails for all three,
  // so enterRawMode returns before saving an input mode.
  for (const Case& c : cases) {
    // Destroyed at the end of each round, which puts the earlier handle back before the next case
    // and before the handles are closed.
    StdinFrom redirected(c.stdinHandle);
    Terminal fresh;
    fresh.enterRawMode();
    EXPECT_FALSE(fresh.oldState().has_value()) << c.name;
    fresh.restoreTerminal();
    // Reads the console through in_, which the redirection does not affect, so a stray write to
    // its mode would show here.
    EXPECT_EQ(modeOf(in_), 0x01F7u) << c.name;
  }
  CloseHandle(nul);
  CloseHandle(pipeRead);
  CloseHandle(pipeWrite);
}

TEST_F(RawModeOnAConsole, SwitchesOnVirtualTerminalOutputAndPutsItBack) {
  // 0x0003 lacks the VT bit 0x0004, so entering raw mode has to produce 0x0007 and save 0x0003.
  ASSERT_TRUE(SetConsoleMode(out_, 0x0003));
  terminal.enterRawMode();
  EXPECT_EQ(modeOf(out_), 0x0003u | kVtProcessing);
  terminal.restoreTerminal();
  EXPECT_EQ(modeOf(out_), 0x0003u);
}

TEST_F(RawModeOnAConsole, LeavesVirtualTerminalOutputThatIsOnAlone) {
  ASSERT_TRUE(SetConsoleMode(out_, 0x0003 | kVtProcessing));
  terminal.enterRawMode();
  EXPECT_EQ(modeOf(out_), 0x0003u | kVtProcessing);
  // Whatever the output mode is by then, restoring has nothing to put back.
  ASSERT_TRUE(SetConsoleMode(out_, 0x0001 | kVtProcessing));
  // The output is now 0x0005 instead of the 0x0007 found on entry. Had enterRawMode saved that
  // mode, this call would bring 0x0007 back.
  terminal.restoreTerminal();
  EXPECT_EQ(modeOf(out_), 0x0001u | kVtProcessing);
}
