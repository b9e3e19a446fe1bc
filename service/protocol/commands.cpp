/*
 * Tests names against kRelayedCommands and renders that same array as JavaScript, so one edit
 * there changes both.
 */
#include "commands.h"

#include <nlohmann/json.hpp>

bool isRelayedCommand(std::string_view name) {
  for (auto c : kRelayedCommands) {
    if (c == name) return true;
  }
  return false;
}

std::string commandsScript() {
  nlohmann::json names = nlohmann::json::array();
  for (auto c : kRelayedCommands) names.push_back(c);
  // dump() writes a JSON array, which JavaScript reads as an array literal.
  return "'use strict';\n"
         "// The commands the service relays; made by the service from its own list.\n"
         "const clickerCommands = Object.freeze(" +
         names.dump() + ");\n";
}
