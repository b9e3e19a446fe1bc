// clicker: a phone as the remote control of a slide presentation.
// It takes no arguments and reads no configuration; the pairing service's
// address is built in.
#include "console/close_prompt.h"
#include "main/clicker.h"

int main() {
  // Asked before the run: whatever attaches to the console later does not
  // make it any less the client's own window.
  const bool ownWindow = consoleIsOwnWindow();
  int status = runClicker(PAIRING_SERVICE_URL);
  // The way-out actions are done; what is left on screen is kept until the
  // user has read it.
  if (ownWindow) waitForKeyBeforeClosing();
  return status;
}
