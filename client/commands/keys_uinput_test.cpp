#include "commands/keys_uinput.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/keyboard.h"
#include "testing/recording_keyboard.h"

namespace {

struct Record {
  unsigned short type, code;
  int value;
  friend bool operator==(const Record&, const Record&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{" << r.type << "," << r.code << "," << r.value << "}";
  }
};

// A key event as the kernel expects it: the key record, then the report.
std::vector<Record> key(unsigned short code, int value) {
  return {{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}};
}

std::vector<Record> concat(std::initializer_list<std::vector<Record>> parts) {
  std::vector<Record> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The uinput keyboard writes to one end of a pipe; the test reads the other.
class UinputStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    useKeyInjector(std::make_unique<UinputKeyboard>(fds_[1]));
  }
  void TearDown() override {
    useKeyInjector(nullptr);  // closes the write end
    close(fds_[0]);
  }

  // Everything written so far, with the time fields checked to be zero.
  std::vector<Record> written() {
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::vector<Record> out;
    input_event ev;
    while (read(fds_[0], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
      EXPECT_EQ(ev.input_event_sec, 0);
      EXPECT_EQ(ev.input_event_usec, 0);
      out.push_back({ev.type, ev.code, ev.value});
    }
    return out;
  }

  int fds_[2];
};

}  // namespace

TEST_F(UinputStream, EachCommandWritesItsEventsEachWithAReport) {
  struct Case {
    const char* command;
    std::vector<Record> want;
  } cases[] = {
      {"PlayFromPresentSlide",
       concat({key(KEY_LEFTSHIFT, 1), key(KEY_F5, 1), key(KEY_LEFTSHIFT, 0), key(KEY_F5, 0),
               key(KEY_LEFTSHIFT, 0)})},
      {"PlayFromFirstSlide", concat({key(KEY_F5, 1), key(KEY_F5, 0)})},
      {"Exit", concat({key(KEY_ESC, 1), key(KEY_ESC, 0)})},
      {"SlideNext", concat({key(KEY_RIGHT, 1), key(KEY_RIGHT, 0)})},
      {"SlidePreviously", concat({key(KEY_LEFT, 1), key(KEY_LEFT, 0)})},
      {"ExitPlay", {}},
  };
  for (const Case& c : cases) {
    executeCommand(c.command);
    EXPECT_EQ(written(), c.want) << c.command;
  }
}

TEST(OpenUinputKeyboard, ReportsWhyNoDeviceWasMade) {
  char file[] = "/tmp/uinput_test_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/nonexistent/uinput", "打开 /nonexistent/uinput 失败：No such file or directory"},
      // Opens for writing, but is no uinput device.
      {file, std::string(file) + " 无法建立虚拟键盘：Inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    auto keyboard = openUinputKeyboard(c.path.c_str());
    ASSERT_FALSE(keyboard) << c.path;
    EXPECT_EQ(keyboard.error().message(), c.want);
  }
  unlink(file);
}

// Neither uinput nor an X display: the client says why, and drops every
// keystroke (a keyboard installed before is removed).
TEST(OpenKeyboard, WithNoWayToSendSaysWhy) {
  const char* saved = std::getenv("DISPLAY");
  std::string savedDisplay = saved ? saved : "";
  struct Case {
    const char* display;
    std::string want;
  } cases[] = {
      {nullptr,
       "无法发送按键：打开 /nonexistent/uinput 失败：No such file or directory，"
       "没有 X 显示（DISPLAY 未设置）"},
      {":9999",
       "无法发送按键：打开 /nonexistent/uinput 失败：No such file or directory，"
       "无法打开 X 显示 :9999"},
  };
  unsetenv("DISPLAY");
  for (const Case& c : cases) {
    std::vector<KeyEvent> sent;
    useKeyInjector(std::make_unique<RecordingKeyboard>(sent));
    Status status = openKeyboardFrom("/nonexistent/uinput", c.display);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message(), c.want);
    executeCommand("SlideNext");
    EXPECT_TRUE(sent.empty());
  }
  if (saved) setenv("DISPLAY", savedDisplay.c_str(), 1);
}
