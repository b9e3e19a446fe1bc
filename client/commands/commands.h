// What a received command does: the command table, the key actions and the
// command log. Nothing here draws: the run shows the log after each command.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Command name -> key action. Exactly five entries, filled before main runs
// and never changed. Lookup is exact: case-sensitive, no trimming.
using CommandAction = void (*)();
extern const std::map<std::string, CommandAction, std::less<>> commandHandlers;

// The key actions, one keystroke each.
void PlayFromPresentSlide();  // Shift+F5
void PlayFromFirstSlide();    // F5
void ExitPlay();              // Esc (the command "Exit")
void SlideNext();             // Right arrow
void SlidePreviously();       // Left arrow

// Runs the action bound to `command`, if any, and returns its log entry:
// "[HH:MM:SS] name", or "[HH:MM:SS] 未知命令：name" for a name outside the
// table (no key pressed), with the local time read after the keystroke.
std::string executeCommand(std::string_view command);

// The most entries the command log keeps.
inline constexpr std::size_t maxLogLines = 8;

// Appends `entry` to `commandLog` (oldest first) and drops the oldest entry
// beyond maxLogLines.
void addToLog(std::vector<std::string>& commandLog, std::string entry);
