/*
 * Turns a command name into a keystroke and a log entry. executeCommand calls the action found in
 * the table, which returns once the keystroke is over, and its result is what addToLog stores.
 */
#include "commands/commands.h"

#include "base/clock.h"
#include "commands/keyboard.h"

void PlayFromPresentSlide() { sendKeystroke(Key::F5, Modifier::shift); }
void PlayFromFirstSlide() { sendKeystroke(Key::F5); }
void ExitPlay() { sendKeystroke(Key::Escape); }
void SlideNext() { sendKeystroke(Key::Right); }
void SlidePreviously() { sendKeystroke(Key::Left); }

// The transparent comparator lets a string_view be looked up without building a string.
const std::map<std::string, CommandAction, std::less<>> commandHandlers = {
    {"PlayFromPresentSlide", PlayFromPresentSlide},
    {"PlayFromFirstSlide", PlayFromFirstSlide},
    {"Exit", ExitPlay},
    {"SlideNext", SlideNext},
    {"SlidePreviously", SlidePreviously},
};

std::string executeCommand(std::string_view command) {
  auto found = commandHandlers.find(command);
  if (found == commandHandlers.end())
    return "[" + localTimeOfDay() + "] 未知命令：" + std::string(command);
  found->second();
  // Read the clock only now: the entry tells when the keystroke was done.
  return "[" + localTimeOfDay() + "] " + std::string(command);
}

void addToLog(std::vector<std::string>& commandLog, std::string entry) {
  commandLog.push_back(std::move(entry));
  // One removal is enough while the log grows only through this function.
  if (commandLog.size() > maxLogLines) commandLog.erase(commandLog.begin());
}
