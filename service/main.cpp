// clicker-service: the pairing service of clicker. See server.h for what it
// serves and options.h for its command line.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "event_log.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parseOptions(args, processEnvironment);
  if (!options) {
    std::fprintf(stderr, "clicker-service: %s\n\n%s", options.error().message().c_str(),
                 usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }

  // SIGINT and SIGTERM are taken by sigwait below; blocked before the
  // server's threads start, so that they inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const ServerConfig& config = options->server;
  auto server = Server::start(config);
  if (!server) {
    logEvent("start_failed", {{"error", server.error().message()}});
    return 1;
  }
  std::string port = std::to_string((*server)->port());
  logEvent("listening", {{"address", config.host},
                         {"port", port},
                         {"tls", config.tlsCert.empty() ? "off" : "on"},
                         {"threads", std::to_string((*server)->threads())},
                         {"max_sessions", std::to_string(config.limits.maxSessions)}});

  // The first signal stops gracefully: phones are told, presenters closed,
  // and the closing handshakes get up to stopTimeout. A second signal ends
  // it at once.
  auto signalName = [](int s) { return s == SIGINT ? "SIGINT" : "SIGTERM"; };
  int signal = 0;
  sigwait(&stopSignals, &signal);
  logEvent("stopping", {{"signal", signalName(signal)}});
  (*server)->beginStop();
  auto deadline = std::chrono::steady_clock::now() + config.stopTimeout;
  const timespec step{0, 50'000'000};
  while (!(*server)->drained() && std::chrono::steady_clock::now() < deadline) {
    int again = sigtimedwait(&stopSignals, nullptr, &step);
    if (again > 0) {
      logEvent("stopping_now", {{"signal", signalName(again)}});
      break;
    }
  }
  (*server)->stop();
  logEvent("stopped");
  return 0;
}
