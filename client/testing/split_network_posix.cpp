/*
 * Forwards each call to the linked namespaces, where "here" is the service's side and "there" the
 * client's.
 */
#include "testing/split_network.h"

#include "testing/support.h"

std::string SplitNetwork::open() { return net_.open(); }

bool SplitNetwork::inService(const std::string& command) { return net_.runHere(command); }

bool SplitNetwork::inClient(const std::string& command) { return net_.runThere(command); }

pid_t SplitNetwork::spawnInClient(const std::vector<std::string>& argv, const std::string& stdinFile,
                                  const std::string& stdoutFile, const std::string& stderrFile) {
  // The fork happens inside the call, so the child inherits the client's namespace.
  return net_.inThere([&] { return spawnProcess(argv, stdinFile, stdoutFile, stderrFile); });
}
