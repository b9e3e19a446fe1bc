// The clicker-service program as a process: stopped by a signal, with a
// presenter and a phone connected (the phone is told that the service
// stopped, the presenter is closed with 1001 (going away), and the program
// ends with status 0); and under a low limit of file descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_peer.h"

extern char** environ;

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The service as a child process on a port the system picks; killed should
// a test end without stopping it.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> options = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string binary = CLICKER_SERVICE_BINARY;
    std::string listen = "127.0.0.1:0";
    std::vector<char*> argv = {binary.data(), const_cast<char*>("--listen"), listen.data()};
    for (auto& option : options) argv.push_back(option.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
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

// One address holding idle connections cannot take the descriptors that
// everyone else needs; nor can many addresses together take the last ones.
TEST(ConnectionCaps, ServiceKeepsAnsweringUnderALowDescriptorLimit) {
  // 200 descriptors: at most 136 connections (the limit less 64).
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ServiceProcess service({"--max-connections-per-address", "40", "--request-timeout", "1m"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(service.port(), 0) << "the service did not start";

  auto healthz = [&](const std::string& source) {
    Target target;
    target.port = service.port();
    target.source = source;
    return httpRequest(target, "GET", "/healthz").status;
  };
  auto openIdle = [&](const std::string& source, int count) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < count; ++i) {
      auto c = RawConnection::open(service.port(), source);
      if (c) held.push_back(std::move(c));
    }
    return held;
  };

  // Past its 40, one address's connections are closed at once.
  auto first = openIdle("127.0.0.1", 40);
  ASSERT_EQ(first.size(), 40u);
  for (auto& extra : openIdle("127.0.0.1", 20)) EXPECT_TRUE(extra->closedByService(2s));
  EXPECT_EQ(healthz("127.0.0.2"), 200u);

  // Three more addresses reach the cap in all (40 + 3 * 40 > 136).
  std::vector<std::vector<std::unique_ptr<RawConnection>>> others;
  for (auto source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) others.push_back(openIdle(source, 40));
  EXPECT_EQ(healthz("127.0.0.6"), 0u);  // closed without an answer
  // Connections that end give their places back.
  first.clear();
  unsigned status = 0;
  for (int tries = 0; tries < 50 && status != 200; ++tries) {
    std::this_thread::sleep_for(50ms);  // until the service has seen them end
    status = healthz("127.0.0.6");
  }
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(service.exitStatus(0ms), std::nullopt);  // still running
}
