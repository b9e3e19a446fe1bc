// The clicker-service program stopped by a signal, with a presenter and a
// phone connected: the phone is told that the service stopped, the presenter
// is closed with 1001 (going away), and the program ends with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "test_peer.h"

extern char** environ;

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The service as a child process on a port the system picks; killed should
// a test end without stopping it.
class ServiceProcess {
 public:
  ServiceProcess() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string binary = CLICKER_SERVICE_BINARY;
    std::string listen = "127.0.0.1:0";
    char* argv[] = {binary.data(), const_cast<char*>("--listen"), listen.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    log_ = fdopen(out[0], "r");
    // The log line "... listening address=127.0.0.1 port=N tls=off".
    std::regex listening(R"(listening address=\S+ port=(\d+))");
    char line[512];
    while (pid_ > 0 && log_ && fgets(line, sizeof line, log_)) {
      std::cmatch m;
      if (std::regex_search(line, m, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        break;
      }
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (log_) fclose(log_);
  }

  std::uint16_t port() const { return port_; }
  void signal(int number) { kill(pid_, number); }

  // The exit status, or nullopt when it has not ended within `limit` (or
  // ended by a signal).
  std::optional<int> exitStatus(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  FILE* log_ = nullptr;
  std::uint16_t port_ = 0;
};

TEST(GracefulStop, PhonesToldPresentersClosedStatusZero) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    ServiceProcess service;
    ASSERT_NE(service.port(), 0) << "the service did not start";
    Target target;
    target.port = service.port();
    Reply token = httpRequest(target, "GET", "/token");
    ASSERT_EQ(token.status, 200u) << token.error;
    std::string id = json::parse(token.body).value("id", "");

    auto presenter = WsPeer::open(target, "/ws", {{"Authorization", "Bearer " + id}});
    ASSERT_NE(presenter, nullptr);
    std::string origin = "http://127.0.0.1:" + std::to_string(service.port());
    auto phone = WsPeer::open(target, "/slide/" + id + "/ws", {{"Origin", origin}});
    ASSERT_NE(phone, nullptr);
    phone->send(R"({"type":"hello"})");
    ASSERT_EQ(json::parse(phone->read().value_or("{}")).value("type", ""), "welcome");

    service.signal(number);
    EXPECT_EQ(json::parse(phone->read().value_or("{}")),
              json({{"type", "ended"}, {"reason", "service-stopped"}}));
    EXPECT_EQ(phone->read(), std::nullopt);
    EXPECT_EQ(phone->closeCode(), 4000);
    EXPECT_EQ(presenter->read(), std::nullopt);
    EXPECT_EQ(presenter->closeCode(), 1001);
    EXPECT_EQ(service.exitStatus(5s), 0);
    // Nothing is accepted any more.
    EXPECT_EQ(httpRequest(target, "GET", "/healthz").status, 0u);
  }
}

}  // namespace
