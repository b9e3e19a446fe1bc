/*
 * Makes a virtual keyboard through uinput and writes key events to it. openUinputKeyboard declares
 * the keys, describes the device and creates it, in that order, then hands the descriptor to a
 * UinputKeyboard, which removes the device when destroyed.
 */
#include "commands/keys_uinput.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

unsigned short keyCode(Key key) {
  switch (key) {
    case Key::Shift: return KEY_LEFTSHIFT;
    case Key::F5: return KEY_F5;
    case Key::Escape: return KEY_ESC;
    case Key::Right: return KEY_RIGHT;
    case Key::Left: return KEY_LEFT;
  }
  return KEY_RESERVED;
}

// Has to list each key that send may be given: the kernel drops events for codes not declared
// before the device was created.
constexpr Key kAllKeys[] = {Key::Shift, Key::F5, Key::Escape, Key::Right, Key::Left};

std::string lastError() { return std::strerror(errno); }

}  // namespace

UinputKeyboard::~UinputKeyboard() {
  ioctl(fd_, UI_DEV_DESTROY);
  close(fd_);
}

void UinputKeyboard::send(Key key, bool down) {
  input_event events[2]{};
  events[0].type = EV_KEY;
  events[0].code = keyCode(key);
  events[0].value = down ? 1 : 0;
  events[1].type = EV_SYN;
  events[1].code = SYN_REPORT;
  events[1].value = 0;
  ssize_t written;
  do {
    // Only an interrupted write is repeated; any other failure loses the event.
    written = write(fd_, events, sizeof events);
  } while (written < 0 && errno == EINTR);
}

Result<std::unique_ptr<UinputKeyboard>> openUinputKeyboard(const char* path) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error("打开 " + std::string(path) + " 失败：" + lastError()));

  auto fail = [&] {
    // The message is built before close, which may change errno.
    Error e(std::string(path) + " 无法建立虚拟键盘：" + lastError());
    close(fd);
    return std::unexpected(std::move(e));
  };
  if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return fail();
  for (Key key : kAllKeys)
    if (ioctl(fd, UI_SET_KEYBIT, keyCode(key)) < 0) return fail();
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  // The structure starts zeroed and the copy stops one byte short of the field, so the name stays
  // terminated.
  std::strncpy(setup.name, "clicker", UINPUT_MAX_NAME_SIZE - 1);
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) return fail();
  if (ioctl(fd, UI_DEV_CREATE) < 0) return fail();
  return std::make_unique<UinputKeyboard>(fd);
}
