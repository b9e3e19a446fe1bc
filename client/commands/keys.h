// Keyboard input synthesis: the client's only way of acting on the system.
#pragma once

#include <span>
#include <string_view>

// Injects one keystroke into the system's keyboard input, for whichever
// window has the focus. `key` is "f5", "esc", "right" or "left"; `modifiers`
// is empty or holds the single name "shift". Returns when the whole sequence,
// pauses included, has been sent; failures go unnoticed.
void sendKeystroke(std::string_view key, std::span<const std::string_view> modifiers);
