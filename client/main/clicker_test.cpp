// The built clicker, run as a user would run it, against a scripted pairing
// service at its built-in address. Each test moves into a network namespace
// of its own, where the built-in port is free whatever else runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <regex>

#include "testing/clicker_run.h"
#include "testing/run_output.h"
#include "testing/scripted_peer.h"
#include "testing/support.h"

namespace {

using Frame = PeerConnection::Frame;

class ClickerRun : public BuiltClientTest {
 protected:
  void SetUp() override {
    BuiltClientTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(enterPrivateNetwork()) << "needs root: unshare(CLONE_NEWNET)";
  }

  // Runs clicker to its end with standard input from `input`; returns its
  // exit status.
  int runClicker(const std::string& input = "/dev/null") {
    pid_t pid = spawnProcess({CLICKER_BINARY}, input, stdoutFile(), stderrFile());
    return waitForExit(pid);
  }

  // The service: `tokenReply` to GET /token; to the upgrade, `upgradeReply`
  // (the valid 101 when empty) and then `channel`; records what it saw.
  void serve(std::string tokenReply, std::string upgradeReply = "",
             std::function<void(PeerConnection&)> channel = {}) {
    peer.emplace(
        [=, this](PeerConnection& c) {
          while (auto head = c.readHead()) {
            if (head->starts_with("GET /token ")) {
              c.send(tokenReply);
              continue;
            }
            upgradeHead = *head;
            screenAtDial = readFile(stdoutFile());
            if (onDial) onDial();
            c.send(upgradeReply.empty() ? wire::upgradeReply(*head) : upgradeReply);
            if (channel) channel(c);
            while (auto f = c.readFrame()) received.push_back(*f);
            return;
          }
        },
        std::nullopt, port);
  }

  std::optional<ScriptedPeer> peer;
  std::string upgradeHead;
  std::string screenAtDial;
  std::function<void()> onDial;  // runs on the service's thread when the upgrade arrives
  std::vector<Frame> received;
};

TEST_F(ClickerRun, NoServiceIsOneLogLine) {
  EXPECT_EQ(runClicker(), 0);
  auto lines = logLines(readFile(stderrFile()));
  ASSERT_EQ(lines.size(), 1u);
  std::string prefix = "获取 token 失败：Get \"http://127.0.0.1:" + std::to_string(port) + "/token\": ";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_EQ(readFile(stdoutFile()), "");
}

TEST_F(ClickerRun, ARefusedTokenRequestDrawsNothing) {
  serve(wire::reply(503, "busy"));
  EXPECT_EQ(runClicker(), 0);
  peer->stop();
  EXPECT_EQ(logLines(readFile(stderrFile())), std::vector<std::string>{"获取 token 失败：token 请求失败，状态码：503"});
  EXPECT_EQ(readFile(stdoutFile()), "");
}

TEST_F(ClickerRun, ABadTokenIsRefused) {
  serve(wire::reply(200, R"({"id":"tok\r\nX-Evil: 1"})"));
  EXPECT_EQ(runClicker(), 0);
  peer->stop();
  EXPECT_EQ(logLines(readFile(stderrFile())), std::vector<std::string>{"获取 token 失败：token 响应包含非法字符"});
  EXPECT_EQ(upgradeHead, "");
}

TEST_F(ClickerRun, ARefusalAtTheUpgradeIsLoggedBelowTheScreen) {
  serve(wire::reply(200, R"({"id":"tok-401"})"), wire::reply(401, "bad token"));
  EXPECT_EQ(runClicker(), 0);
  peer->stop();
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/slide/tok-401";
  // The first screen was there before the dial.
  EXPECT_TRUE(screenAtDial.starts_with(kClear)) << screenAtDial;
  EXPECT_NE(screenAtDial.find("扫码网址: " + address + "\n"), std::string::npos) << screenAtDial;
  EXPECT_NE(screenAtDial.find("实时指令:\n"), std::string::npos);
  EXPECT_EQ(readFile(stdoutFile()), screenAtDial);  // and nothing after it
  EXPECT_EQ(logLines(readFile(stderrFile())),
            std::vector<std::string>{"WebSocket 连接失败：websocket: bad handshake"});
}

TEST_F(ClickerRun, TheServiceClosingTheChannelEndsTheRun) {
  serve(wire::reply(200, R"({"id":" a/b?c#d "})"), "", [](PeerConnection& c) {
    c.send(wire::text("Hello"));
    c.send(wire::binary(""));  // an empty message: no redraw
    c.send(wire::text(" \r\n{\"command\":\"Bye\"}\r\n"));
    c.send(wire::close(1000));
  });
  EXPECT_EQ(runClicker(), 0);
  peer->stop();
  std::string out = readFile(stdoutFile());
  EXPECT_NE(out.find("扫码网址: http://127.0.0.1:" + std::to_string(port) + "/slide/a/b?c#d\n"), std::string::npos);
  EXPECT_EQ(occurrences(out, kClear), 3);  // the first screen, then one per command
  std::regex entry(R"(\[\d\d:\d\d:\d\d\] 未知命令：Hello\n\[\d\d:\d\d:\d\d\] 未知命令：Bye\n$)");
  EXPECT_TRUE(std::regex_search(out, entry)) << out;
  EXPECT_EQ(logLines(readFile(stderrFile())), std::vector<std::string>{"Read: websocket: close 1000 (normal)"});

  // The handshake as the service saw it.
  EXPECT_TRUE(upgradeHead.starts_with("GET /ws HTTP/1.1\r\n"));
  EXPECT_EQ(wire::header(upgradeHead, "Host"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(wire::header(upgradeHead, "Authorization"), "Bearer a/b?c#d");
  // The close was answered, and then the connection dropped without a close
  // frame of the client's own.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].opcode, 0x8);
  EXPECT_EQ(received[0].payload, std::string("\x03\xe8", 2));
}

TEST_F(ClickerRun, TheEndOfTheStreamEndsTheRun) {
  // The service sends one command and half a frame header, then the
  // connection ends without a close frame.
  ScriptedPeer service(
      [](PeerConnection& c) {
        while (auto head = c.readHead()) {
          if (head->starts_with("GET /token ")) {
            c.send(wire::reply(200, R"({"id":"tok-eof"})"));
            continue;
          }
          c.send(wire::upgradeReply(*head) + wire::text("Once") + std::string(1, '\x81'));
          return;
        }
      },
      std::nullopt, port);
  EXPECT_EQ(runClicker(), 0);
  service.stop();
  EXPECT_EQ(occurrences(readFile(stdoutFile()), kClear), 2);
  EXPECT_EQ(logLines(readFile(stderrFile())),
            std::vector<std::string>{"Read: websocket: close 1006 (abnormal closure): unexpected EOF"});
}

TEST_F(ClickerRun, ATerminalIsRawWhileRunningAndPutBackAtTheEnd) {
  int master = -1, terminal = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &terminal, name, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  tcflag_t whileRunning = 0;
  onDial = [&] {
    termios now{};
    tcgetattr(terminal, &now);
    whileRunning = now.c_lflag;
    // The user types while the client runs; nothing reads it.
    if (write(master, "q\nls\n", 5) == 5) {
      pollfd typed{terminal, POLLIN, 0};
      poll(&typed, 1, 10'000);
    }
  };
  serve(wire::reply(200, R"({"id":"tty"})"), "", [](PeerConnection& c) { c.send(wire::close(1001)); });
  EXPECT_EQ(runClicker(name), 0);
  peer->stop();
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  pollfd left{terminal, POLLIN, 0};
  EXPECT_EQ(poll(&left, 1, 0), 0) << "what was typed is left for the shell";
  close(terminal);
  close(master);
  EXPECT_EQ(whileRunning & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(logLines(readFile(stderrFile())), std::vector<std::string>{"Read: websocket: close 1001 (going away)"});
}

TEST_F(ClickerRun, KilledOnATerminalPutsTheModeBackAndEndsWithZero) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    int master = -1, terminal = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &terminal, name, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(terminal, &before), 0);
    std::promise<void> dialed;
    onDial = [&] { dialed.set_value(); };
    serve(wire::reply(200, R"({"id":"tty"})"));  // the channel stays open
    pid_t pid = spawnProcess({CLICKER_BINARY}, name, stdoutFile(), stderrFile());
    ASSERT_GT(pid, 0);
    dialed.get_future().wait();
    ASSERT_EQ(write(master, "typed\n", 6), 6);
    pollfd typed{terminal, POLLIN, 0};
    ASSERT_EQ(poll(&typed, 1, 10'000), 1);
    kill(pid, signal);
    EXPECT_EQ(waitForExit(pid), 0);
    peer->stop();
    termios after{};
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    pollfd left{terminal, POLLIN, 0};
    EXPECT_EQ(poll(&left, 1, 0), 0) << "what was typed is left for the shell";
    close(terminal);
    close(master);
  }
}

}  // namespace

TEST_F(ClickerRun, EachScreenIsOneWrite) {
  // Standard output is a socket that keeps the bounds of each write: every
  // packet read back is one write of the client's.
  int out[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
  serve(wire::reply(200, R"({"id":"tok-writes"})"), "", [](PeerConnection& c) {
    c.send(wire::text("a\nb\nc"));
    c.send(wire::close(1000));
  });
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    execl(CLICKER_BINARY, CLICKER_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::vector<std::string> writes;
  std::string packet(1 << 16, '\0');
  for (ssize_t n; (n = recv(out[0], packet.data(), packet.size(), 0)) > 0;)
    writes.push_back(packet.substr(0, static_cast<size_t>(n)));
  close(out[0]);
  EXPECT_EQ(waitForExit(pid), 0);
  peer->stop();
  // The first screen, then one per command, each whole in one write.
  ASSERT_EQ(writes.size(), 4u);
  for (const std::string& w : writes) {
    EXPECT_TRUE(w.starts_with(kClear)) << w;
    EXPECT_EQ(occurrences(w, kClear), 1);
    EXPECT_TRUE(w.ends_with("\n")) << w;
  }
  EXPECT_NE(writes[0].find("扫码网址: "), std::string::npos);
  EXPECT_TRUE(writes[3].ends_with("未知命令：c\n")) << writes[3];
}
