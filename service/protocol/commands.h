// The presentation commands a phone may send: the one list that the hub
// relays and that the phone page offers (it loads it as /static/commands.js).
#pragma once

#include <array>
#include <string>
#include <string_view>

inline constexpr std::array<std::string_view, 5> kRelayedCommands = {
    "PlayFromPresentSlide", "PlayFromFirstSlide", "Exit", "SlideNext", "SlidePreviously"};

// Whether `name` is one of kRelayedCommands; nothing else is relayed.
bool isRelayedCommand(std::string_view name);

// The script /static/commands.js: kRelayedCommands as the frozen array
// `clickerCommands`, for the page to read before its own script.
std::string commandsScript();
