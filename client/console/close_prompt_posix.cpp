/*
 * Never holds the console open: the check is false, the wait empty.
 */
#include "console/close_prompt.h"

bool consoleIsOwnWindow() { return false; }

void waitForKeyBeforeClosing() {}
