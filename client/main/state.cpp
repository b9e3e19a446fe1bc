/*
 * Defines the shared variables that state.h declares; they start empty.
 */
#include "main/state.h"

std::vector<std::string> commandLog;
std::vector<std::string> qrCodeLines;
std::string slideURL;
