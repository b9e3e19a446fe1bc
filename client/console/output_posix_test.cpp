#include <gtest/gtest.h>
#include <unistd.h>

#include "console/output.h"

TEST(Output, AWriteToAPipeWithoutReaderFailsQuietly) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  int saved = dup(1);
  dup2(fds[1], 1);
  ignoreBrokenPipes();
  writeStdout("nobody reads this\n");  // would end the process without the call above
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  SUCCEED();
}
