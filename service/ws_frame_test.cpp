// WebSocket frames as peers send them, read in pieces.
#include <gtest/gtest.h>

#include "ws_frame.h"
