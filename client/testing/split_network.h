// Two network namespaces of a test's own, joined by a virtual Ethernet link,
// as a presenting PC and the pairing service on one network: the test
// process itself moves into the service's, and programs and commands (ip,
// nft) run in either. Both namespaces, and the link, go away with the test
// process (linked_namespaces.h, which the service's tests share). Linux
// only; needs root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "linked_namespaces.h"

class SplitNetwork {
 public:
  // The service's end of the link, "svc0", and the client's, "cli0", on
  // 192.0.2.0/24, a block kept for documentation that no real network uses.
  static constexpr const char* kServiceLink = "svc0";
  static constexpr const char* kServiceAddress = "192.0.2.1";
  static constexpr const char* kClientLink = "cli0";
  static constexpr const char* kClientAddress = "192.0.2.2";

  SplitNetwork() = default;
  SplitNetwork(const SplitNetwork&) = delete;
  SplitNetwork& operator=(const SplitNetwork&) = delete;

  // Makes the two namespaces and the link, both ends up with their
  // addresses. Empty on success, else why it could not (no root, no ip
  // command), for the test to skip with.
  std::string open();

  // Runs `command` with /bin/sh in the service's or the client's namespace;
  // true when it exited with status 0. Its output goes to the test's own.
  bool inService(const std::string& command);
  bool inClient(const std::string& command);

  // Starts `argv` in the client's namespace, as spawnProcess does.
  pid_t spawnInClient(const std::vector<std::string>& argv, const std::string& stdinFile,
                      const std::string& stdoutFile, const std::string& stderrFile);

 private:
  // The service's namespace is the one here, the client's there.
  netns::LinkedNamespaces net_{{kServiceLink, kServiceAddress}, {kClientLink, kClientAddress}};
};
