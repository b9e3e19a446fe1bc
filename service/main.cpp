// clicker-service: the pairing service of clicker. See server.h for what it
// serves and options.h for its command line.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "event_log.h"
#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parseOptions(args);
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
  // server's thread starts, so that it inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ServerConfig config;
  config.host = options->host;
  config.port = options->port;
  config.tlsCert = options->tlsCert;
  config.tlsKey = options->tlsKey;
  config.redis = options->redis;
  if (const char* redis = std::getenv("CLICKER_SERVICE_REDIS"); !config.redis && redis && *redis) {
    auto url = parseRedisUrl(redis);
    if (!url) {
      std::fprintf(stderr, "clicker-service: CLICKER_SERVICE_REDIS: %s\n", url.error().message().c_str());
      return 2;
    }
    config.redis = std::move(*url);
  }
  auto server = Server::start(config);
  if (!server) {
    logEvent("start_failed", {{"error", server.error().message()}});
    return 1;
  }
  std::string port = std::to_string((*server)->port());
  logEvent("listening", {{"address", config.host},
                         {"port", port},
                         {"tls", config.tlsCert.empty() ? "off" : "on"}});

  int signal = 0;
  sigwait(&stopSignals, &signal);
  logEvent("stopping", {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
  (*server)->stop();
  return 0;
}
