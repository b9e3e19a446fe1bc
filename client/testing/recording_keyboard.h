// Test helper: a keyboard that records the events it is asked to send, for
// checking the table, the order of events and the log without a real system.
#pragma once

#include <ostream>
#include <vector>

#include "commands/keyboard.h"

struct KeyEvent {
  Key key;
  bool down;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const KeyEvent& e) {
    static const char* const names[] = {"Shift", "F5", "Escape", "Right", "Left"};
    return os << names[static_cast<int>(e.key)] << (e.down ? " down" : " up");
  }
};

class RecordingKeyboard : public KeyInjector {
 public:
  explicit RecordingKeyboard(std::vector<KeyEvent>& sink) : sink_(sink) {}
  void send(Key key, bool down) override { sink_.push_back({key, down}); }

 private:
  std::vector<KeyEvent>& sink_;
};
