/*
 * Checks the built-in address and takes the port from it.
 */
#include "testing/clicker_run.h"

#include "link/url.h"

void BuiltClientTest::SetUp() {
  auto base = parseURL(PAIRING_SERVICE_URL);
  if (!base || base->scheme != "http" || !base->host.starts_with("127.0.0.1:"))
    GTEST_SKIP() << "the built-in address " << PAIRING_SERVICE_URL << " is not http on 127.0.0.1";
  port = static_cast<std::uint16_t>(std::stoi(base->host.substr(10)));
}
