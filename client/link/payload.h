// From a received payload to the commands it holds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// A JSON line of the channel.
struct Message {
  std::string Command;  // JSON key "command"
};

// Decodes a JSON line into `out` (see decodeStringField for the rules).
Status decodeMessage(std::string_view text, Message& out);

// The command in one line of a payload, if any. The line is trimmed of white
// space; a line that is not exactly one JSON value is itself the command; a
// JSON line gives its "command" string, trimmed, when that is not empty (so a
// value of blanks gives an empty command). A JSON line that does not decode
// writes the log line "Unmarshal: " and the reason, and gives nothing.
std::optional<std::string> extractCommand(std::string_view part);

// What the run does with each command found in a payload.
using CommandSink = std::function<void(std::string_view command)>;

// Runs every command of the payload: trims it, splits it at each "\n" and
// hands each line's command to `onCommand` at once, before the next line is
// looked at.
void handlePayload(std::string_view p, const CommandSink& onCommand);
