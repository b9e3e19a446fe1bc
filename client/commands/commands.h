// What a received command does: the command table, the key actions and the
// command log.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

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

// Runs the action bound to `command`, if any, then logs "[HH:MM:SS] name" (or
// "[HH:MM:SS] 未知命令：name" for a name outside the table, no key pressed)
// with the local time read after the keystroke, and redraws the screen.
void executeCommand(std::string_view command);

// Appends `entry` to commandLog, drops the oldest entry beyond maxLogLines
// and redraws the screen.
void addToLog(std::string entry);
