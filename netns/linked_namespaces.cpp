#include "linked_namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int openThreadNamespace() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

namespace netns {

bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  close(s);
  return up;
}

LinkedNamespaces::~LinkedNamespaces() {
  if (thereNamespace_ >= 0) close(thereNamespace_);
  if (hereNamespace_ >= 0) close(hereNamespace_);
}

void LinkedNamespaces::enterThere() { setns(thereNamespace_, CLONE_NEWNET); }

void LinkedNamespaces::enterHere() { setns(hereNamespace_, CLONE_NEWNET); }

std::string LinkedNamespaces::open() {
  if (geteuid() != 0) return "needs root for network namespaces of its own";
  if (!run("command -v ip >/dev/null")) return "needs the ip command (iproute2)";
  // The other namespace first, kept by its descriptor; then this one, where
  // the thread stays.
  if (!enterPrivateNetwork()) return "cannot make a network namespace: unshare(CLONE_NEWNET)";
  thereNamespace_ = openThreadNamespace();
  if (!enterPrivateNetwork()) return "cannot make a network namespace: unshare(CLONE_NEWNET)";
  hereNamespace_ = openThreadNamespace();
  if (thereNamespace_ < 0 || hereNamespace_ < 0) return "cannot open a network namespace";

  // ip takes a namespace by a path to it: the other end goes there.
  const std::string therePath =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(thereNamespace_);
  if (!run("ip link add " + here_.link + " type veth peer name " + there_.link + " netns " +
           therePath))
    return "cannot make a veth link";
  if (!runHere("ip addr add " + here_.address + "/24 dev " + here_.link + " && ip link set " +
               here_.link + " up") ||
      !runThere("ip addr add " + there_.address + "/24 dev " + there_.link + " && ip link set " +
                there_.link + " up"))
    return "cannot set up the veth link";
  // Up once both ends are; wait for the carrier rather than lose the first
  // connection attempt across it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (runThere("ip -o link show " + there_.link + " | grep -q LOWER_UP")) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "the veth link did not come up";
}

bool LinkedNamespaces::runHere(const std::string& command) { return run(command); }

bool LinkedNamespaces::runThere(const std::string& command) {
  return inThere([&] { return run(command); });
}

}  // namespace netns
