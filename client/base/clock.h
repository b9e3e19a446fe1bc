// The local clock, as the log and the command log show it.
#pragma once

#include <string>

// Local time of day on the 24-hour clock: "HH:MM:SS".
std::string localTimeOfDay();

// Local date and time: "YYYY/MM/DD HH:MM:SS".
std::string localDateTime();
