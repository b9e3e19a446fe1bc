// The built clicker.exe, run as a Windows user would run it (here under
// Wine), against a scripted pairing service at its built-in address, with a
// window of the test's own in front to receive the keystrokes.
//
// The built-in port must be free: scripts/windows/wine-session.sh runs the
// Windows tests in a network namespace of their own, and these tests hold a
// lock (for the window in front as well) so that ctest runs them one at a
// time.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/clicker_run.h"
#include "testing/key_window_win32.h"
#include "testing/run_output.h"
#include "testing/scripted_peer.h"
#include "testing/support_win32.h"

namespace {

// A key message, as far as these tests look at it.
struct Key {
  UINT message;  // WM_KEYDOWN or WM_KEYUP
  WPARAM vk;
  friend bool operator==(const Key&, const Key&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << (k.message == WM_KEYDOWN ? "down 0x" : k.message == WM_KEYUP ? "up 0x" : "other 0x")
              << std::hex << k.vk << std::dec;
  }
};

// clicker.exe sits in the folder above this test program's.
std::string clickerPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path path = std::filesystem::path(std::wstring(self, n)).parent_path();
  std::u8string utf8 = (path.parent_path() / "clicker.exe").u8string();
  return std::string(utf8.begin(), utf8.end());
}

class ClickerExe : public BuiltClientTest {
 protected:
  void SetUp() override {
    BuiltClientTest::SetUp();
    if (IsSkipped()) return;
    window.emplace(L"presentation");
    ASSERT_NE(window->handle(), nullptr);
  }

  void TearDown() override { window.reset(); }

  // Runs clicker.exe to its end, standard input from NUL and the two output
  // streams into files, as a redirected run; returns its exit status.
  int runClicker() {
    // No console window of its own: it would take the focus from ours.
    HANDLE process = startProcess({clickerPath()}, "NUL", stdoutFile(), stderrFile(),
                                  CREATE_NO_WINDOW);
    if (process == nullptr) {
      ADD_FAILURE() << "cannot start clicker.exe: " << GetLastError();
      return -1;
    }
    int status = window->pumpUntilExit(process);
    CloseHandle(process);
    return status;
  }

  std::string stdoutText() { return readFile(stdoutFile()); }
  std::string stderrText() { return readFile(stderrFile()); }

  // The key messages the window in front received.
  std::vector<Key> keys() {
    std::vector<Key> out;
    for (const KeyMessage& m : window->seen()) out.push_back({m.message, m.vk});
    return out;
  }

  std::optional<KeyWindow> window;
};

Key down(WPARAM vk) { return {WM_KEYDOWN, vk}; }
Key up(WPARAM vk) { return {WM_KEYUP, vk}; }

}  // namespace

TEST_F(ClickerExe, PairsShowsTheScreenPressesTheKeysAndEndsWhenClosed) {
  std::string upgradeHead;
  ScriptedPeer service(
      [&](PeerConnection& c) {
        while (auto head = c.readHead()) {
          if (head->starts_with("GET /token ")) {
            c.send(wire::reply(200, R"({"id":" tok-win "})"));
            continue;
          }
          upgradeHead = *head;
          c.send(wire::upgradeReply(*head));
          c.send(wire::text("PlayFromFirstSlide"));
          c.send(wire::text("SlideNext\n{\"command\":\"SlidePreviously\"}"));
          c.send(wire::ping(""));
          c.send(wire::binary("PlayFromPresentSlide"));
          c.send(wire::text("Exit"));
          c.send(wire::text("Dance"));
          c.send(wire::close(1000));
          while (c.readFrame()) {
          }
          return;
        }
      },
      std::nullopt, port);

  EXPECT_EQ(runClicker(), 0);
  service.stop();

  // The handshake carried the token as the bearer credential.
  EXPECT_TRUE(upgradeHead.starts_with("GET /ws HTTP/1.1\r\n")) << upgradeHead;
  EXPECT_EQ(wire::header(upgradeHead, "Authorization"), "Bearer tok-win");

  // Redirected, the screen went out as UTF-8 bytes: the first screen, then
  // one whole screen per command.
  std::string out = stdoutText();
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/slide/tok-win";
  ASSERT_TRUE(out.starts_with(kClear)) << out.substr(0, 40);
  std::string firstScreen = out.substr(0, out.find(kClear, 1));
  EXPECT_NE(firstScreen.find("\u2588"), std::string::npos);  // the QR code's rows
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "\u2500";
  EXPECT_TRUE(firstScreen.ends_with("\n\n扫码网址: " + address + "\n" + rule + "\n实时指令:\n"))
      << firstScreen;
  EXPECT_EQ(occurrences(out, kClear), 7);
  std::regex lastLog(
      R"(实时指令:\n\[\d\d:\d\d:\d\d\] PlayFromFirstSlide\n\[\d\d:\d\d:\d\d\] SlideNext\n)"
      R"(\[\d\d:\d\d:\d\d\] SlidePreviously\n\[\d\d:\d\d:\d\d\] PlayFromPresentSlide\n)"
      R"(\[\d\d:\d\d:\d\d\] Exit\n\[\d\d:\d\d:\d\d\] 未知命令：Dance\n$)");
  EXPECT_TRUE(std::regex_search(out, lastLog)) << out.substr(out.rfind(kClear));

  // The window in front received each command's keys, in order.
  std::vector<Key> want = {
      down(VK_F5),    up(VK_F5),                                              // first slide
      down(VK_RIGHT), up(VK_RIGHT), down(VK_LEFT), up(VK_LEFT),               // next, back
      down(VK_SHIFT), down(VK_F5),  up(VK_SHIFT),  up(VK_F5), up(VK_SHIFT),  // current slide
      down(VK_ESCAPE), up(VK_ESCAPE),                                         // end the show
  };
  EXPECT_EQ(keys(), want);

  EXPECT_EQ(logLines(stderrText()), std::vector<std::string>{"Read: websocket: close 1000 (normal)"});
}

TEST_F(ClickerExe, NoServiceIsOneLogLineAndNoScreen) {
  EXPECT_EQ(runClicker(), 0);
  auto lines = logLines(stderrText());
  ASSERT_EQ(lines.size(), 1u) << stderrText();
  std::string prefix = "获取 token 失败：Get \"http://127.0.0.1:" + std::to_string(port) + "/token\": ";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_EQ(stdoutText(), "");
  EXPECT_TRUE(keys().empty());
}

namespace {

// Starts clicker.exe on the test's console (flags 0) or on a new console of
// its own (CREATE_NEW_CONSOLE), standard streams not redirected.
HANDLE startOnConsole(DWORD flags, DWORD* pid) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + wide(clickerPath()) + L"\"";
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      nullptr, &startup, &process))
    return nullptr;
  CloseHandle(process.hThread);
  *pid = process.dwProcessId;
  return process.hProcess;
}

// The characters on the screen of the console the test is attached to.
std::wstring consoleText() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return L"";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring text;
  if (GetConsoleScreenBufferInfo(out, &info)) {
    text.resize(static_cast<size_t>(info.dwSize.X) * static_cast<size_t>(info.dwSize.Y));
    DWORD read = 0;
    ReadConsoleOutputCharacterW(out, text.data(), static_cast<DWORD>(text.size()), {0, 0}, &read);
    text.resize(read);
  }
  CloseHandle(out);
  return text;
}

const std::wstring kClosePrompt = L"按任意键关闭窗口";

// A service that refuses the token: the run ends with its one log line. The
// flag is set once the request has come, after the client's start-up.
void refuseTokens(PeerConnection& c, std::atomic<bool>& asked) {
  while (auto head = c.readHead()) {
    asked = true;
    c.send(wire::reply(503, "busy"));
  }
}

}  // namespace

TEST_F(ClickerExe, InAConsoleOfItsOwnWaitsForAKeyBeforeEnding) {
  std::atomic<bool> asked = false;
  ScriptedPeer service([&](PeerConnection& c) { refuseTokens(c, asked); }, std::nullopt, port);
  FreeConsole();
  DWORD pid = 0;
  HANDLE process = startOnConsole(CREATE_NEW_CONSOLE, &pid);
  ASSERT_NE(process, nullptr) << GetLastError();
  // Attaching to its console before it has asked whose console it is would
  // make it a shared one; the token request comes after that question.
  for (int i = 0; i < 600 && !asked; ++i) Sleep(100);
  ASSERT_TRUE(asked);
  bool prompted = false;
  for (int i = 0; i < 600 && !prompted; ++i) {
    ASSERT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT) << "ended without waiting";
    if (AttachConsole(pid)) {
      prompted = consoleText().find(kClosePrompt) != std::wstring::npos;
      if (prompted) break;
      FreeConsole();
    }
    Sleep(100);
  }
  ASSERT_TRUE(prompted);
  EXPECT_NE(consoleText().find(L"获取 token 失败"), std::wstring::npos);  // the reason stays readable
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  INPUT_RECORD key{};
  key.EventType = KEY_EVENT;
  key.Event.KeyEvent = {TRUE, 1, 'A', 0x1E, {L'a'}, 0};
  DWORD written = 0;
  EXPECT_TRUE(WriteConsoleInputW(in, &key, 1, &written));
  CloseHandle(in);
  FreeConsole();
  EXPECT_EQ(window->pumpUntilExit(process), 0);
  CloseHandle(process);
  service.stop();
}

TEST_F(ClickerExe, StartedFromAConsoleEndsWithoutWaiting) {
  std::atomic<bool> asked = false;
  ScriptedPeer service([&](PeerConnection& c) { refuseTokens(c, asked); }, std::nullopt, port);
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  DWORD pid = 0;
  HANDLE process = startOnConsole(0, &pid);
  ASSERT_NE(process, nullptr) << GetLastError();
  EXPECT_EQ(window->pumpUntilExit(process), 0);  // -1 when it waited for a key
  CloseHandle(process);
  EXPECT_TRUE(asked);
  EXPECT_EQ(consoleText().find(kClosePrompt), std::wstring::npos);
  FreeConsole();
  service.stop();
}
