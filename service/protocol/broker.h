// How the instances of the shared engine (session_hub.h) reach each other:
// each listens at its own address, its instance id, and a message sent
// there arrives whole, in the order one sender sent its messages. Within
// one process the instances are its I/O threads; between processes the
// broker is Redis pub/sub (redis/instance_bus.h).
#pragma once

#include <functional>
#include <string>

#include "error.h"

class Broker {
 public:
  virtual ~Broker() = default;

  // Sends `message` to `instance`; `done` gets how many listeners received
  // it (0: that instance is not listening), never before the call returns.
  virtual void publish(const std::string& instance, const std::string& message,
                       std::function<void(Result<long long>)> done) = 0;

  // Listening now, and a handler called with true each time it listens
  // again: messages sent meanwhile are lost.
  virtual bool ready() const = 0;
  virtual void onReadyChange(std::function<void(bool)> handler) = 0;
};
