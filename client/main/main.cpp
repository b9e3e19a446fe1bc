// clicker: a phone as the remote control of a slide presentation.
// It takes no arguments and reads no configuration; the pairing service's
// address is built in.
#include "main/clicker.h"

int main() { return runClicker(PAIRING_SERVICE_URL); }
