// Two network namespaces of a test's own joined by a virtual Ethernet link,
// as two machines on one network: the thread that opens them moves into the
// first ("here", where the test goes on and what it starts runs), and the
// second ("there") is kept by its descriptor; commands (ip, nft), programs
// and code run in either. Both namespaces, and the link, go away with the
// test process. Needs root.
#pragma once

#include <string>

namespace netns {

// Moves the calling thread (and what it starts from then on) into a network
// namespace of its own, with only the loopback interface, up. Every port
// there is free, and nothing bound there collides with other tests. False
// without root (CAP_SYS_ADMIN).
bool enterPrivateNetwork();

class LinkedNamespaces {
 public:
  // One end of the link: its interface name and IPv4 address on a /24 that
  // both ends share.
  struct End {
    std::string link;
    std::string address;
  };

  LinkedNamespaces(End here, End there) : here_(std::move(here)), there_(std::move(there)) {}
  ~LinkedNamespaces();
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

  // Makes the two namespaces and the link, both ends up with their addresses
  // and the carrier on. Empty on success, else why it could not (no root, no
  // ip command), for the test to skip with.
  std::string open();

  const End& here() const { return here_; }
  const End& there() const { return there_; }

  // Runs `command` with /bin/sh in either namespace; true when it exited
  // with status 0. Its output goes to the test's own.
  bool runHere(const std::string& command);
  bool runThere(const std::string& command);

  // Runs `action` with the calling thread in the other namespace, and brings
  // the thread back before anything else runs on it: sockets it opens and
  // processes it starts stay there (so do threads it starts). Only that
  // thread moves; the others of the test stay where they are.
  template <class Action>
  auto inThere(Action action) {
    enterThere();
    struct Back {
      LinkedNamespaces& net;
      ~Back() { net.enterHere(); }
    } back{*this};
    return action();
  }

 private:
  void enterThere();
  void enterHere();

  End here_, there_;
  int hereNamespace_ = -1;
  int thereNamespace_ = -1;
};

}  // namespace netns
