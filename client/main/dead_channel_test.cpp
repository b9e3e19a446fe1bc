// The built client on a network of the test's own that fails under it, as a
// presenting PC's does: the connection cut somewhere on the way, the PC's
// address gone or changed (a move to another Wi-Fi). The channel then goes
// silent for good, and the client, which keeps no timer of its own, must
// still end by itself within 90 s of the last byte it received, exactly as
// after any read error: one "Read:" line, the terminal put back, exit status
// 0. A channel that still works is never ended, however quiet it is.
//
// The client (clicker_across_link, the client built for the service's
// address across the link) runs in one network namespace and the scripted
// service in another (testing/split_network.h); packets are dropped with
// nftables. Each case waits about a minute for the system to give up on the
// connection, so each is a ctest entry of its own and they run side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "link/keepalive.h"
#include "link/url.h"
#include "testing/run_output.h"
#include "testing/scripted_peer.h"
#include "testing/split_network.h"
#include "testing/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest a user may wait for the client to notice that its network is
// gone, counted from the last byte it received.
constexpr auto kBound = 90s;

// Packets from the client's end of the link dropped in the service's
// namespace, those that carry data (the PSH flag: a pong; keepalive probes
// and acknowledgements carry none) counted in "lost".
const std::string kDropFromClient =
    "table inet cut {\n"
    "  counter lost {}\n"
    "  chain in {\n"
    "    type filter hook input priority 0; policy accept;\n"
    "    iifname \"svc0\" tcp flags & psh == psh counter name \"lost\"\n"
    "    iifname \"svc0\" drop\n"
    "  }\n"
    "}\n";
// And then every packet to the client too.
const std::string kDropToClient =
    "add chain inet cut out { type filter hook output priority 0; policy accept; }\n"
    "add rule inet cut out oifname \"svc0\" drop\n";
// Packets from the client counted, none dropped.
const std::string kCountFromClient =
    "table inet seen {\n"
    "  counter fromClient {}\n"
    "  chain in {\n"
    "    type filter hook input priority 0; policy accept;\n"
    "    iifname \"svc0\" counter name \"fromClient\"\n"
    "  }\n"
    "}\n";

class ChannelAcrossALink : public testing::Test {
 protected:
  void SetUp() override {
    auto url = parseURL(SERVICE_URL);
    ASSERT_TRUE(url);
    ASSERT_EQ(url->host.substr(0, url->host.find(':')), SplitNetwork::kServiceAddress);
    port = static_cast<std::uint16_t>(std::stoi(url->host.substr(url->host.find(':') + 1)));
    if (std::string why = net.open(); !why.empty()) GTEST_SKIP() << why;
    if (!net.inService("command -v nft >/dev/null")) GTEST_SKIP() << "needs the nft command (nftables)";
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(terminal, &before), 0);
  }

  void TearDown() override {
    if (pid > 0) {  // still running after a failure
      kill(pid, SIGKILL);
      waitForExit(pid);
    }
    finish();
    if (peer) peer->stop();
    if (terminal >= 0) close(terminal);
    if (master >= 0) close(master);
  }

  // The service: a token, the upgrade; then the channel's connection is
  // handed to the test's thread and kept open until finish().
  void serve() {
    peer.emplace(
        [this](PeerConnection& c) {
          while (auto head = c.readHead()) {
            if (head->starts_with("GET /token ")) {
              c.send(wire::reply(200, R"({"id":"tok-link"})"));
              continue;
            }
            c.send(wire::upgradeReply(*head));
            opened.set_value(&c);
            finished.wait();
            return;
          }
        },
        std::nullopt, port, SplitNetwork::kServiceAddress);
  }

  // The channel's connection is no longer needed: the service lets go of it.
  void finish() {
    if (!finishing) {
      finishing = true;
      release.set_value();
    }
  }

  // Starts the client on the terminal and waits until its channel is open;
  // the service's end of it, or nullptr.
  PeerConnection* startClient() {
    pid = net.spawnInClient({CLICKER_BINARY}, terminalName, dir.file("stdout"), dir.file("stderr"));
    auto channel = opened.get_future();
    if (channel.wait_for(30s) != std::future_status::ready) return nullptr;
    termios now{};
    tcgetattr(terminal, &now);
    whileRunning = now.c_lflag;
    return channel.get();
  }

  // Sends `command` and waits until the client has shown it: the channel
  // works, up to this byte.
  bool sendAndSeeShown(PeerConnection& c, const std::string& command) {
    lastByte = Clock::now();
    if (!c.send(wire::text(command))) return false;
    for (auto until = Clock::now() + 20s; Clock::now() < until;) {
      if (readFile(dir.file("stdout")).find("未知命令：" + command + "\n") != std::string::npos)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The client's exit status once it has ended, waiting at most until
  // `deadline`; nothing while it is still running then.
  std::optional<int> endBy(Clock::time_point deadline) {
    // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ended{process, POLLIN, 0};
    int ready = poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    close(process);
    if (ready != 1) return std::nullopt;
    int status = waitForExit(pid);
    pid = -1;
    return status;
  }

  // Applies an nftables ruleset (or commands) in the service's namespace.
  bool nft(const std::string& rules) {
    std::string file = dir.file("rules" + std::to_string(++rulesets) + ".nft");
    writeFile(file, rules);
    return net.inService("nft -f " + file);
  }
  // The packets an nftables counter has counted, or -1.
  long counted(const std::string& table, const std::string& counter) {
    std::string out = dir.file("counter");
    if (!net.inService("nft list counter inet " + table + " " + counter + " >" + out)) return -1;
    std::smatch m;
    std::string text = readFile(out);
    return std::regex_search(text, m, std::regex(R"(packets (\d+))")) ? std::stol(m[1]) : -1;
  }

  // The run ended as after any read error.
  void expectEndedAfterAReadError(int status) {
    EXPECT_EQ(status, 0);
    auto lines = logLines(readFile(dir.file("stderr")));
    ASSERT_EQ(lines.size(), 1u) << readFile(dir.file("stderr"));
    EXPECT_TRUE(lines[0].starts_with("Read: ")) << lines[0];
    // Raw while it ran, and put back at the end.
    EXPECT_EQ(whileRunning & (ICANON | ECHO | ISIG), 0u);
    termios after{};
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }

  std::uint16_t port = 0;
  TempDir dir;
  ScopedEnv env = noProxyVariables();
  SplitNetwork net;
  std::optional<ScriptedPeer> peer;
  std::promise<PeerConnection*> opened;
  std::promise<void> release;
  std::shared_future<void> finished = release.get_future().share();
  bool finishing = false;
  pid_t pid = -1;
  int master = -1;
  int terminal = -1;
  char terminalName[128] = {};
  termios before{};
  tcflag_t whileRunning = 0;
  Clock::time_point lastByte;
  int rulesets = 0;
};

// What makes the channel dead, once it works.
enum class Fault {
  // Every packet between the two namespaces dropped.
  cut,
  // The packets from the client dropped first; the service's ping still
  // arrives and the client's pong is lost, and is still unacknowledged when
  // the rest is dropped too (no keepalive probe goes out then).
  cutWithAPongInFlight,
  // The client's address taken away: the PC left its network.
  addressRemoved,
  // The client's address replaced by another on the same network: the PC
  // was given a new one.
  addressReplaced,
};

std::string faultName(Fault fault) {
  switch (fault) {
    case Fault::cut: return "Cut";
    case Fault::cutWithAPongInFlight: return "CutWithAPongInFlight";
    case Fault::addressRemoved: return "AddressRemoved";
    case Fault::addressReplaced: return "AddressReplaced";
  }
  return "Unknown";
}
void PrintTo(Fault fault, std::ostream* out) { *out << faultName(fault); }

class DeadChannel : public ChannelAcrossALink, public testing::WithParamInterface<Fault> {
 protected:
  // Makes the fault happen; false when it could not be set up.
  bool breakChannel(PeerConnection& c) {
    const std::string address = std::string(SplitNetwork::kClientAddress) + "/24 dev " +
                                SplitNetwork::kClientLink;
    switch (GetParam()) {
      case Fault::cut: return nft(kDropFromClient) && nft(kDropToClient);
      case Fault::cutWithAPongInFlight: {
        if (!nft(kDropFromClient)) return false;
        lastByte = Clock::now();
        if (!c.send(wire::ping("lost"))) return false;
        bool pongLost = false;
        for (auto until = Clock::now() + 20s; !pongLost && Clock::now() < until;) {
          pongLost = counted("cut", "lost") >= 1;
          if (!pongLost) std::this_thread::sleep_for(20ms);
        }
        return pongLost && nft(kDropToClient);
      }
      case Fault::addressRemoved: return net.inClient("ip addr del " + address);
      case Fault::addressReplaced:
        return net.inClient("ip addr del " + address + " && ip addr add 192.0.2.3/24 dev " +
                            SplitNetwork::kClientLink);
    }
    return false;
  }
};

TEST_P(DeadChannel, EndsTheRunWithinTheBound) {
  serve();
  PeerConnection* channel = startClient();
  ASSERT_NE(channel, nullptr) << "the client did not open its channel";
  ASSERT_TRUE(sendAndSeeShown(*channel, "Hello"));
  ASSERT_TRUE(breakChannel(*channel));
  auto status = endBy(lastByte + kBound);
  ASSERT_TRUE(status) << "still running " << kBound.count() << " s after the last byte it received";
  expectEndedAfterAReadError(*status);
  // The system gave up on the connection: the read failed with its time-out.
  EXPECT_EQ(logLines(readFile(dir.file("stderr"))),
            std::vector<std::string>{"Read: Recv failure: " + std::string(std::strerror(ETIMEDOUT))});
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadChannel,
                         testing::Values(Fault::cut, Fault::cutWithAPongInFlight,
                                         Fault::addressRemoved, Fault::addressReplaced),
                         [](const auto& info) { return faultName(info.param); });

// The service pings every few seconds, for longer than the keepalive waits
// before it probes: every ping is answered and the run goes on until the
// service closes the channel.
TEST_F(ChannelAcrossALink, PingsKeepAQuietChannelOpen) {
  serve();
  PeerConnection* channel = startClient();
  ASSERT_NE(channel, nullptr) << "the client did not open its channel";
  ASSERT_TRUE(sendAndSeeShown(*channel, "Hello"));
  const auto pingInterval = 5s;
  const int pings = static_cast<int>(kKeepaliveIdle / pingInterval) + 2;
  for (int i = 0; i < pings; ++i) {
    std::this_thread::sleep_for(pingInterval);
    std::string payload = "ping " + std::to_string(i);
    ASSERT_TRUE(channel->send(wire::ping(payload)));
    auto pong = channel->readFrame();
    ASSERT_TRUE(pong) << "no pong to " << payload;
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, payload);
  }
  ASSERT_FALSE(endBy(Clock::now())) << "the run ended while the service was still pinging";
  ASSERT_TRUE(channel->send(wire::close(1000)));
  auto status = endBy(Clock::now() + 20s);
  ASSERT_TRUE(status);
  expectEndedAfterAReadError(*status);
  EXPECT_EQ(logLines(readFile(dir.file("stderr"))),
            std::vector<std::string>{"Read: websocket: close 1000 (normal)"});
}

// The service sends nothing at all for longer than the keepalive gives a dead
// connection, on a network that works: the keepalive's probes are answered
// and the channel stays, and the next command is handled.
TEST_F(ChannelAcrossALink, ASilentChannelThatWorksOutlastsTheKeepalive) {
  serve();
  PeerConnection* channel = startClient();
  ASSERT_NE(channel, nullptr) << "the client did not open its channel";
  ASSERT_TRUE(sendAndSeeShown(*channel, "Hello"));
  ASSERT_TRUE(nft(kCountFromClient));
  ASSERT_FALSE(endBy(Clock::now() + kKeepaliveDeadline + 10s)) << "the run ended on a working channel";
  // Packets came from the client meanwhile, though it had nothing to say:
  // the probes, which the service's system answered.
  EXPECT_GE(counted("seen", "fromClient"), 1);
  ASSERT_TRUE(sendAndSeeShown(*channel, "StillHere"));
  ASSERT_TRUE(channel->send(wire::close(1000)));
  auto status = endBy(Clock::now() + 20s);
  ASSERT_TRUE(status);
  expectEndedAfterAReadError(*status);
  EXPECT_EQ(logLines(readFile(dir.file("stderr"))),
            std::vector<std::string>{"Read: websocket: close 1000 (normal)"});
}

}  // namespace
