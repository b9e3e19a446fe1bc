#include "testing/split_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/support.h"

namespace {

int openThreadNamespace() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

SplitNetwork::~SplitNetwork() {
  if (clientNamespace_ >= 0) close(clientNamespace_);
  if (serviceNamespace_ >= 0) close(serviceNamespace_);
}

template <class Action>
auto SplitNetwork::inClientNamespace(Action action) {
  // Only this thread changes namespace (a thread of the scripted service
  // stays where it is), and it comes back before anything else runs on it.
  setns(clientNamespace_, CLONE_NEWNET);
  auto result = action();
  setns(serviceNamespace_, CLONE_NEWNET);
  return result;
}

std::string SplitNetwork::open() {
  if (geteuid() != 0) return "needs root for network namespaces of its own";
  if (!run("command -v ip >/dev/null")) return "needs the ip command (iproute2)";
  // The client's namespace first, kept by its descriptor; then the
  // service's, where the test stays.
  if (!enterPrivateNetwork()) return "cannot make a network namespace: unshare(CLONE_NEWNET)";
  clientNamespace_ = openThreadNamespace();
  if (!enterPrivateNetwork()) return "cannot make a network namespace: unshare(CLONE_NEWNET)";
  serviceNamespace_ = openThreadNamespace();
  if (clientNamespace_ < 0 || serviceNamespace_ < 0) return "cannot open a network namespace";

  // ip takes a namespace by a path to it: the client's end goes there.
  const std::string clientPath =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(clientNamespace_);
  const std::string link = std::string(kServiceLink);
  const std::string peer = std::string(kClientLink);
  if (!run("ip link add " + link + " type veth peer name " + peer + " netns " + clientPath))
    return "cannot make a veth link";
  if (!inService("ip addr add " + std::string(kServiceAddress) + "/24 dev " + link +
                 " && ip link set " + link + " up") ||
      !inClient("ip addr add " + std::string(kClientAddress) + "/24 dev " + peer +
                " && ip link set " + peer + " up"))
    return "cannot set up the veth link";
  // Up once both ends are; wait for the carrier rather than lose the
  // client's first connection attempt to it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (inClient("ip -o link show " + peer + " | grep -q LOWER_UP")) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "the veth link did not come up";
}

bool SplitNetwork::inService(const std::string& command) { return run(command); }

bool SplitNetwork::inClient(const std::string& command) {
  return inClientNamespace([&] { return run(command); });
}

pid_t SplitNetwork::spawnInClient(const std::vector<std::string>& argv, const std::string& stdinFile,
                                  const std::string& stdoutFile, const std::string& stderrFile) {
  return inClientNamespace([&] { return spawnProcess(argv, stdinFile, stdoutFile, stderrFile); });
}
