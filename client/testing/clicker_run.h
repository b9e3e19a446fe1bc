// Base fixture of the tests that run the built client as a user would,
// against a scripted pairing service at the client's built-in address. That
// address must be http on 127.0.0.1 (the test is skipped otherwise); the
// run's standard output and error go to files in a folder of the test's own,
// and no proxy variable reaches it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/support.h"

class BuiltClientTest : public testing::Test {
 protected:
  // A fixture deriving from this one calls it first and returns when the
  // test was skipped.
  void SetUp() override;

  std::string stdoutFile() const { return dir.file("stdout"); }
  std::string stderrFile() const { return dir.file("stderr"); }

  std::uint16_t port = 0;  // the built-in address's port
  TempDir dir;
  ScopedEnv env = noProxyVariables();
};

// What begins each whole screen: clear it, cursor home.
inline const std::string kClear = "\x1b[2J\x1b[H";
