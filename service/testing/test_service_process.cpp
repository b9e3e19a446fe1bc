/*
 * Runs the service binary as a child process with its standard error on a pipe. The constructor
 * reads that log up to the line that names the port, then hands the stream to a thread that
 * collects the rest. mutex_ guards the collected text, which log copies out. exitStatus waits for
 * the program to end by itself; the destructor forces it.
 */
#include "test_service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

extern char** environ;

ServiceProcess::ServiceProcess(std::vector<std::string> options, std::string listen) {
  // Neither end may leak into another program the test starts meanwhile:
  // one holding the write end would keep the reader from ever ending.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string binary = CLICKER_SERVICE_BINARY;
  std::vector<char*> argv = {binary.data(), const_cast<char*>("--listen"), listen.data()};
  for (auto& option : options) argv.push_back(option.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy. While this one stayed open, fgets would never see the end of the
  // log.
  close(out[1]);
  log_ = fdopen(out[0], "r");
  // The log line "... listening address=127.0.0.1 port=N tls=off".
  std::regex listening(R"(listening address=\S+ port=(\d+))");
  char line[512];
  while (pid_ > 0 && log_ && fgets(line, sizeof line, log_)) {
    {
      std::lock_guard lock(mutex_);
      lines_ += line;
    }
    std::cmatch m;
    if (std::regex_search(line, m, listening)) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      break;
    }
  }
  // The rest until the program ends, which closes the pipe.
  if (log_) {
    // Started after the loop above is done with log_, so the stream has one reader at a time.
    reader_ = std::thread([this] {
      char line[512];
      while (fgets(line, sizeof line, log_)) {
        std::lock_guard lock(mutex_);
        lines_ += line;
      }
    });
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The order matters: the program's end closes the pipe, which ends the reader's loop, and the
  // stream is closed once nobody reads it.
  if (reader_.joinable()) reader_.join();
  if (log_) fclose(log_);
}

void ServiceProcess::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

std::optional<int> ServiceProcess::exitStatus(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the id may be given to another process, which signal and the destructor must
      // not hit.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string ServiceProcess::log() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
