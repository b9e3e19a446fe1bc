/*
 * Gives tests temporary folders, files, child processes, environment changes and certificates
 * through POSIX calls and the openssl command. A child from spawnProcess stays a zombie after it
 * ends until waitForExit or stopProcess reaps it. TempDir and ScopedEnv undo their work in their
 * destructors.
 */
#include "testing/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "linked_namespaces.h"

TempDir::TempDir() {
  char pattern[] = "/tmp/clicker-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The constructor falls back to /tmp itself when mkdtemp fails, and that shared folder must not
  // be deleted.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                   const std::string& stdoutFile, const std::string& stderrFile) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Runs in the child only, where a failure ends in _exit, so the test's exit handlers and copied
  // stdio buffers are not run or flushed twice.
  auto redirect = [](const std::string& path, int fd, int flags) {
    if (path.empty()) return;
    int f = open(path.c_str(), flags, 0644);
    if (f < 0) _exit(127);
    dup2(f, fd);
    close(f);
  };
  redirect(stdinFile, 0, O_RDONLY);
  redirect(stdoutFile, 1, O_WRONLY | O_CREAT | O_TRUNC);
  redirect(stderrFile, 2, O_WRONLY | O_CREAT | O_TRUNC);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execv does not search PATH, so argv[0] has to be a path to the program.
  execv(args[0], args.data());
  _exit(127);
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void stopProcess(pid_t pid) {
  // kill would take 0 as the whole process group and -1 as every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitForExit(pid);
}

bool enterPrivateNetwork() { return netns::enterPrivateNetwork(); }

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
  for (auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv; nullopt
    // records that the variable was unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::optional<TestPKI> makeTestPKI(const std::string& dir, const std::string& subjectAltNames) {
  TestPKI pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writeFile(dir + "/server.ext",
            "subjectAltName=" + subjectAltNames +
                "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Order matters: stderr goes to the log first, then stdout joins it there.
  const std::string q = " 2>>" + dir + "/openssl.log >&2";
  std::string commands[] = {
      "openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + pki.caFile +
          " -days 2 -subj /CN=clicker-test-ca -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign" + q,
      "openssl req" + ec + " -keyout " + pki.keyFile + " -out " + dir +
          "/server.csr -subj /CN=clicker-test-server" + q,
      "openssl x509 -req -in " + dir + "/server.csr -CA " + pki.caFile + " -CAkey " + dir +
          "/ca.key -CAcreateserial -out " + pki.certFile + " -days 2 -extfile " + dir +
          "/server.ext" + q,
  };
  // Each command needs files from those before it: the CA, then the server's key and request, then
  // the signing. The first failure ends the run.
  for (const std::string& c : commands)
    if (std::system(c.c_str()) != 0) return std::nullopt;
  return pki;
}
