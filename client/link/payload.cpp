/*
 * Splits a received payload into lines and passes the command of each to a callback; a line that
 * fails to decode is logged and skipped.
 */
#include "link/payload.h"

#include "link/json_record.h"
#include "base/log.h"
#include "base/text.h"

Status decodeMessage(std::string_view text, Message& out) {
  return decodeStringField(text, "Message", "command", out.Command);
}

std::optional<std::string> extractCommand(std::string_view part) {
  std::string_view line = trimSpace(part);
  if (line.empty()) return std::nullopt;
  if (!isOneJSONValue(line)) return std::string(line);
  Message message;
  if (Status fault = decodeMessage(line, message)) {
    logLine("Unmarshal: " + fault->message());
    return std::nullopt;
  }
  if (message.Command.empty()) return std::nullopt;
  return std::string(trimSpace(message.Command));
}

void handlePayload(std::string_view p, const CommandSink& onCommand) {
  std::string_view payload = trimSpace(p);
  if (payload.empty()) return;
  for (;;) {
    size_t end = payload.find('\n');
    // On the last line `end` is npos and substr takes all that remains, so this must come before
    // the return below.
    if (auto command = extractCommand(payload.substr(0, end))) onCommand(*command);
    if (end == std::string_view::npos) return;
    payload.remove_prefix(end + 1);
  }
}
