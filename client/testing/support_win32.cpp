// Test support on Windows (run under Wine here): the helpers of
// support_posix.cpp with the Windows API, and those of support_win32.h.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "testing/support.h"
#include "testing/support_win32.h"

namespace {

// Processes started here, by id: the handle keeps the exit status readable.
std::map<pid_t, HANDLE>& children() {
  // spawnProcess adds an entry, and waitForExit takes it out and closes the handle. While the
  // handle is open, Windows does not give the id to another process.
  static std::map<pid_t, HANDLE> all;
  return all;
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("clicker-test-" + std::to_string(random()));
    // True only when the folder is new, so a name already taken leads to another random number.
    // After 100 failures the temp folder itself stands in, which the destructor spares.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.generic_string();
      return;
    }
  }
  path_ = base.generic_string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (std::filesystem::path(path_) != std::filesystem::temp_directory_path(ec))
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary);
  out << text;
}

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only counts the UTF-16 units, the second writes them: "é" is 2 bytes and gives
  // n = 1. A length of 0 is an error for this API, hence the early return.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

HANDLE startProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                    const std::string& stdoutFile, const std::string& stderrFile,
                    DWORD creationFlags) {
  // Each argument quoted, as the C runtime of the child splits them again.
  std::wstring commandLine;
  for (const std::string& a : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += L'"' + wide(a) + L'"';
  }
  // A child gets only handles marked inheritable, and only when CreateProcessW is told to pass
  // them on (its TRUE below).
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto open = [&](const std::string& path, bool writing, DWORD std) -> HANDLE {
    // This handle belongs to the test, so the closing code below passes over streams with an empty
    // path.
    if (path.empty()) return GetStdHandle(std);
    return CreateFileW(wide(path).c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       writing ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
  };
  HANDLE in = open(stdinFile, false, STD_INPUT_HANDLE);
  HANDLE out = open(stdoutFile, true, STD_OUTPUT_HANDLE);
  HANDLE err = open(stderrFile, true, STD_ERROR_HANDLE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it needs a mutable buffer. With no
  // application name given, the program is the first item of the command line.
  bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                creationFlags, nullptr, nullptr, &startup, &process);
  // Read at once, as the CloseHandle calls may overwrite it; the caller gets it back through
  // SetLastError.
  DWORD error = GetLastError();
  if (!stdinFile.empty()) CloseHandle(in);
  if (!stdoutFile.empty()) CloseHandle(out);
  if (!stderrFile.empty()) CloseHandle(err);
  if (!started) {
    SetLastError(error);
    return nullptr;
  }
  // Closing the thread handle does not stop the process.
  CloseHandle(process.hThread);
  return process.hProcess;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                   const std::string& stdoutFile, const std::string& stderrFile) {
  HANDLE process = startProcess(argv, stdinFile, stdoutFile, stderrFile);
  if (process == nullptr) return -1;
  auto pid = static_cast<pid_t>(GetProcessId(process));
  children()[pid] = process;
  return pid;
}

int waitForExit(pid_t pid) {
  auto found = children().find(pid);
  if (found == children().end()) return -1;
  HANDLE process = found->second;
  // Erased before the wait, so a second call for the same id returns -1 instead of using a closed
  // handle.
  children().erase(found);
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return static_cast<int>(status);
}

void stopProcess(pid_t pid) {
  auto found = children().find(pid);
  if (found == children().end()) return;
  // 143 is 128 + SIGTERM's 15, the status the POSIX version reports. TerminateProcess may return
  // before the process has ended, so waitForExit still has to wait; it also closes the handle.
  TerminateProcess(found->second, 143);
  waitForExit(pid);
}

bool enterPrivateNetwork() { return false; }

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
  for (auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // Copied, since _putenv_s may invalidate the pointer getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    // An empty value removes the variable.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) _putenv_s(name.c_str(), value ? value->c_str() : "");
}

std::optional<TestPKI> makeTestPKI(const std::string&, const std::string&) { return std::nullopt; }
