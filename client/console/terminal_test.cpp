#include "console/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace {

// Puts `fd` in place of standard input for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(dup(0)) { dup2(fd, 0); }
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

TEST(RawMode, OnATerminalSwitchesAndRestoresExactly) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    StdinFrom in(slave);
    Terminal terminal;
    terminal.enterRawMode();
    ASSERT_TRUE(terminal.oldState().has_value());

    struct termios during;
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_lflag | ICANON | ECHO | ISIG, before.c_lflag | ICANON | ECHO | ISIG);
    EXPECT_EQ(during.c_iflag, before.c_iflag);
    EXPECT_EQ(during.c_oflag, before.c_oflag);

    // Typed while raw, never read: it must not reach whoever reads next.
    ASSERT_EQ(write(master, "q\nls\n", 5), 5);
    pollfd typed{slave, POLLIN, 0};
    ASSERT_EQ(poll(&typed, 1, 10'000), 1);

    terminal.restoreTerminal();
    terminal.restoreTerminal();  // a second run writes the same mode again
  }
  struct termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  pollfd left{slave, POLLIN, 0};
  EXPECT_EQ(poll(&left, 1, 0), 0) << "typed input is still pending";
  close(master);
  close(slave);
}

TEST(RawMode, StdinNotATerminalLeavesNoSavedMode) {
  int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  {
    StdinFrom in(devnull);
    Terminal terminal;
    terminal.enterRawMode();
    EXPECT_FALSE(terminal.oldState().has_value());
    terminal.restoreTerminal();  // nothing to put back, and no failure
  }
  close(devnull);
}
