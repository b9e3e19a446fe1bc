#include "link/channel.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <regex>

#include "link/frame_check.h"
#include "link/keepalive.h"
#include "testing/scripted_peer.h"
#include "testing/support.h"

namespace {

using Frame = PeerConnection::Frame;

// The pairing service's end of the channel: reads the upgrade request,
// answers it with `reply` (the valid 101 when empty), plays `script`, then
// reads what the client sends until it lets go of the connection.
struct ChannelService {
  // The callback captures `this`, so a service has to stay where it was built for as long as its
  // peer runs.
  explicit ChannelService(std::function<void(PeerConnection&)> script, std::string reply = "",
                          std::optional<PeerTLS> tls = std::nullopt)
      : peer(
            [this, script, reply](PeerConnection& c) {
              alpn = c.alpnOffered;
              auto h = c.readHead();
              // No request came, as when the client gives up during the TLS handshake; `head`
              // stays empty, and RefusesAnUnknownCAAndAWrongName relies on that.
              if (!h) return;
              head = *h;
              // The valid reply is built from the request because its accept key is derived from
              // the client's random Sec-WebSocket-Key.
              c.send(reply.empty() ? wire::upgradeReply(head) : reply);
              // The script runs before the read loop, so a frame the script reads itself, such as
              // the pong in AResetConnectionIsAReadError, does not show up in `received`.
              script(c);
              while (auto f = c.readFrame()) received.push_back(*f);
            },
            std::move(tls)) {}

  std::string url(std::string_view scheme = "ws") const { return peer.url(scheme) + "/ws"; }

  std::string head;
  std::string alpn;
  std::vector<Frame> received;
  // Declared last: the callback writes to the members above, so they must exist before the peer
  // starts and must outlive it.
  ScriptedPeer peer;
};

// A close frame as the client sent it: its code, then its reason.
std::string closePayload(int code, std::string_view reason = "") {
  std::string p;
  // The code goes out high byte first: 1000 is 0x03E8, so the payload starts with 0x03 0xE8.
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p + std::string(reason);
}

class CommandChannel : public testing::Test {
 protected:
  // Dials `service`, reads every message until the read fails, then drops
  // the connection and stops the service. Returns the payloads read and the
  // read error; `logged` gets what went to standard error.
  std::pair<std::vector<std::string>, std::string> readAll(ChannelService& service) {
    std::vector<std::string> payloads;
    std::string error;
    {
      // `conn` lives only in this block, so the connection is dropped before peer.stop() below;
      // the service's read loop runs until the client lets go.
      CapturedStderr err;
      auto conn = dialChannel(dialer, service.url(), headers);
      if (!conn) {
        // The prefix keeps a failed dial from passing for a read error in a test that compares
        // only the text.
        error = "dial: " + conn.error().message();
      } else {
        // An open channel waits for the peer without limit, so a script must end in something that
        // fails the read: a close, a violation or the end of the connection.
        for (;;) {
          auto m = readMessage(**conn);
          if (!m) {
            error = m.error().message();
            break;
          }
          payloads.push_back(*m);
        }
      }
      logged = err.text();
    }
    service.peer.stop();
    return {payloads, error};
  }

  // The dial takes its proxy from the environment; a variable set on the machine could otherwise
  // send these local dials elsewhere.
  ScopedEnv env = noProxyVariables();
  WebSocketDialer dialer;
  HeaderSet headers{{"Authorization", "Bearer tok-1"}};
  std::string logged;
};

TEST_F(CommandChannel, SendsTheOpeningHandshake) {
  ChannelService service([](PeerConnection& c) { c.send(wire::close(1000)); });
  readAll(service);
  const std::string& head = service.head;
  EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n")) << head;
  EXPECT_EQ(wire::header(head, "Host"), "127.0.0.1:" + std::to_string(service.peer.port()));
  EXPECT_EQ(wire::header(head, "Upgrade"), "websocket");
  EXPECT_EQ(wire::header(head, "Connection"), "Upgrade");
  EXPECT_EQ(wire::header(head, "Sec-WebSocket-Version"), "13");
  // The key is 16 random bytes in base64: 128 bits fill 22 characters, and \"==\" pads them to 24.
  EXPECT_TRUE(std::regex_match(wire::header(head, "Sec-WebSocket-Key"), std::regex("[A-Za-z0-9+/]{22}==")));
  EXPECT_EQ(wire::header(head, "Authorization"), "Bearer tok-1");
  // User-Agent is in the list because the dial's decorator erases the one Beast would send.
  for (const char* absent : {"Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "Origin", "Cookie", "User-Agent"})
    EXPECT_EQ(wire::header(head, absent), "") << absent;
}

// The 200,000-byte message needs the 64-bit length form (more than 65,535) and at least 13
// receives, since receiveMore takes at most 16,384 bytes at a time. The empty text message must
// come back as an empty payload, not as a failure.
TEST_F(CommandChannel, ReadsWholeMessagesOfEitherKind) {
  std::string big(200'000, 'b');
  ChannelService service([&](PeerConnection& c) {
    c.send(wire::text("SlideNext") + wire::binary("SlideNext") + wire::text(""));
    // One message in three fragments, with a ping and a pong between them.
    c.send(wire::frame(0x01, "Slide") + wire::ping("p1") + wire::frame(0x00, "Prev") +
           wire::frame(0x8A, "unasked") + wire::frame(0x80, "iously"));
    c.send(wire::binary(big));
    c.send(wire::close(1000));
  });
  auto [payloads, error] = readAll(service);
  // First byte 0x01 is text without FIN, 0x00 a continuation and 0x80 the last one, so \"Slide\",
  // \"Prev\" and \"iously\" join into one payload. The ping and the unasked pong (0x8A) between
  // them leave no trace here.
  EXPECT_EQ(payloads, (std::vector<std::string>{"SlideNext", "SlideNext", "", "SlidePreviously", big}));
  EXPECT_EQ(error, "websocket: close 1000 (normal)");
}

// Bytes received behind the reply's blank line stay in the stream's buffer and must reach the
// first readMessage; dropping them at the switch from handshake to open channel would lose
// \"first\".
TEST_F(CommandChannel, MessagesRightBehindTheUpgradeReplyAreKept) {
  // The reply and the first frames in one write.
  ScriptedPeer peer([](PeerConnection& c) {
    auto head = c.readHead();
    c.send(wire::upgradeReply(*head) + wire::text("first") + wire::close(1001, "bye"));
    // Holds the connection open until the client leaves, so that the client meets the close frame
    // and not a bare end of stream.
    while (c.readFrame()) {
    }
  });
  CapturedStderr err;
  auto conn = dialChannel(dialer, peer.url("ws") + "/ws", headers);
  ASSERT_TRUE(conn) << conn.error().message();
  auto first = readMessage(**conn);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  auto second = readMessage(**conn);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "websocket: close 1001 (going away): bye");
}

TEST_F(CommandChannel, AnswersPingsWithTheirPayload) {
  ChannelService service([](PeerConnection& c) {
    c.send(wire::ping("are you there"));
    c.send(wire::ping(""));
    c.send(wire::text("after"));
    c.send(wire::close(1000));
  });
  auto [payloads, error] = readAll(service);
  EXPECT_EQ(payloads, std::vector<std::string>{"after"});
  // Two pongs in the order of the pings, then the reply to the close. The pongs go out inside the
  // readMessage call that returns \"after\".
  ASSERT_EQ(service.received.size(), 3u);
  EXPECT_EQ(service.received[0].opcode, 0xA);
  EXPECT_EQ(service.received[0].payload, "are you there");
  // Frames from a client must be masked; those from the service must not be, see the \"bad MASK\"
  // cases below.
  EXPECT_TRUE(service.received[0].masked);
  EXPECT_EQ(service.received[1].opcode, 0xA);
  EXPECT_EQ(service.received[1].payload, "");
  EXPECT_EQ(service.received[2].opcode, 0x8);
}

struct CloseCase {
  std::string frame;
  std::string error;
  std::string reply;  // payload of the client's close reply
};

// The reply repeats the code but not the reason: 1001 with \"bye\" is answered by 1001 alone.
// Codes without a known name, such as 1012 and 4001, appear without parentheses. The one-byte
// payload \"x\" is too short for a two-byte code and so counts as having none.
TEST_F(CommandChannel, ACloseByTheServiceEndsTheRead) {
  CloseCase cases[] = {
      {wire::close(1000), "websocket: close 1000 (normal)", closePayload(1000)},
      {wire::close(1001, "bye"), "websocket: close 1001 (going away): bye", closePayload(1001)},
      {wire::close(1011, "oops"), "websocket: close 1011 (internal server error): oops", closePayload(1011)},
      {wire::close(1012), "websocket: close 1012", closePayload(1012)},
      {wire::close(4001, "再见"), "websocket: close 4001: 再见", closePayload(4001)},
      // No code: the reply carries 1000 (the WebSocket library's choice).
      {wire::closeWithoutCode(), "websocket: close 1005 (no status)", closePayload(1000)},
      {wire::frame(0x88, "x"), "websocket: close 1005 (no status)", closePayload(1000)},
  };
  for (const CloseCase& c : cases) {
    ChannelService service([&](PeerConnection& p) { p.send(c.frame); });
    auto [payloads, error] = readAll(service);
    EXPECT_EQ(error, c.error);
    // Skips the 20 characters the log puts in front of the message. Comparing all the rest also
    // shows that the failed read logged one line and nothing after it.
    EXPECT_EQ(logged.substr(20), "Read: " + c.error + "\n");
    ASSERT_EQ(service.received.size(), 1u) << c.error;
    EXPECT_EQ(service.received[0].opcode, 0x8);
    EXPECT_EQ(service.received[0].payload, c.reply) << c.error;
  }
}

// ESC [2J clears a terminal. The returned error keeps the raw byte, while the log line shows it as
// the four characters \\x1b, so escaping belongs to logging and not to the building of the error
// text.
TEST_F(CommandChannel, AReasonWithControlCharactersIsLoggedEscaped) {
  ChannelService service([](PeerConnection& p) { p.send(wire::close(1000, "\x1b[2Jgone")); });
  auto [payloads, error] = readAll(service);
  EXPECT_EQ(error, "websocket: close 1000 (normal): \x1b[2Jgone");
  EXPECT_EQ(logged.substr(20), "Read: websocket: close 1000 (normal): \\x1b[2Jgone\n");
}

TEST_F(CommandChannel, TheEndOfTheStreamIsAnAbnormalClosure) {
  // The second case is the two header bytes, which announce 9 payload bytes, and then only
  // \"cut\". Both endings must give the same 1006 error.
  for (std::string lastBytes : {std::string(), wire::text("cut short").substr(0, 5)}) {
    // The script ends and the peer closes the connection, without a close
    // frame, possibly in the middle of a frame.
    ScriptedPeer peer([&](PeerConnection& c) {
      auto head = c.readHead();
      c.send(wire::upgradeReply(*head) + wire::text("one") + lastBytes);
    });
    CapturedStderr err;
    auto conn = dialChannel(dialer, peer.url("ws") + "/ws", headers);
    ASSERT_TRUE(conn);
    EXPECT_EQ(readMessage(**conn).value_or(""), "one");
    auto end = readMessage(**conn);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(err.text().substr(20), "Read: websocket: close 1006 (abnormal closure): unexpected EOF\n");
  }
}

struct ViolationCase {
  std::string bytes;
  std::string text;
};

// A frame masked as only a client may send it. The payload must be at most 125 bytes, so that its
// length fits in the seven bits beside the mask bit: 9 bytes give 0x89.
std::string masked(uint8_t firstByte, std::string_view payload) {
  std::string f(1, static_cast<char>(firstByte));
  f += static_cast<char>(0x80 | payload.size());
  f += std::string("\x01\x02\x03\x04", 4);
  // The mask bytes are 1, 2, 3, 4 in turn, hence 1 + i % 4: 'S' (0x53) at index 0 becomes 0x52,
  // and index 4 uses 1 again.
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (1 + i % 4));
  return f;
}

// \"before\" shares a write with the faulty bytes and must still be delivered: readSome hands on
// the frames in front of a fault and reports the fault on a later call.
TEST_F(CommandChannel, AProtocolViolationIsToldToTheServiceAndEndsTheRead) {
  // In the first byte 0x80 is FIN, 0x40, 0x20 and 0x10 are RSV1 to RSV3, and the low four bits are
  // the opcode: 0xC1 is FIN, RSV1 and text. Several faults in one frame are joined in a fixed
  // order, as 0x48 shows with RSV1 set and FIN missing on a close. The bytes ED A0 80 encode a
  // surrogate, which UTF-8 forbids.
  ViolationCase cases[] = {
      {wire::frame(0xC1, "x"), "RSV1 set"},
      {wire::frame(0xA1, "x"), "RSV2 set"},
      {wire::frame(0x91, "x"), "RSV3 set"},
      {wire::frame(0xF1, "x"), "RSV1 set, RSV2 set, RSV3 set"},
      {wire::frame(0x80, "x"), "continuation after FIN"},
      {wire::frame(0x01, "a") + wire::frame(0x81, "b"), "data before FIN"},
      {wire::frame(0x02, "a") + wire::frame(0x02, "b"), "data before FIN"},
      {wire::frame(0x83, "x"), "bad opcode 3"},
      {wire::frame(0x8B, "x"), "bad opcode 11"},
      {wire::ping(std::string(126, 'p')), "len > 125 for control"},
      {wire::frame(0x09, "p"), "FIN not set on control"},
      {wire::frame(0x08, std::string(200, 'c')), "len > 125 for control, FIN not set on control"},
      {wire::frame(0x48, ""), "RSV1 set, FIN not set on control"},
      {masked(0x81, "SlideNext"), "bad MASK"},
      {masked(0xC3, "x"), "RSV1 set, bad opcode 3, bad MASK"},
      {wire::close(999), "bad close code 999"},
      {wire::close(1004), "bad close code 1004"},
      {wire::close(1005), "bad close code 1005"},
      {wire::close(1006), "bad close code 1006"},
      {wire::close(1014), "bad close code 1014"},
      {wire::close(1015), "bad close code 1015"},
      {wire::close(2999), "bad close code 2999"},
      {wire::close(5000), "bad close code 5000"},
      {wire::close(1000, "\xff"), "invalid utf8 payload in close frame"},
      {wire::close(1000, "\xed\xa0\x80"), "invalid utf8 payload in close frame"},
  };
  for (const ViolationCase& c : cases) {
    ChannelService service([&](PeerConnection& p) { p.send(wire::text("before") + c.bytes); });
    auto [payloads, error] = readAll(service);
    EXPECT_EQ(payloads, std::vector<std::string>{"before"}) << c.text;
    EXPECT_EQ(error, "websocket: " + c.text);
    EXPECT_EQ(logged.substr(20), "Read: websocket: " + c.text + "\n");
    // The one frame is the 1002 close that readSome sends itself; Beast must not add another.
    ASSERT_EQ(service.received.size(), 1u) << c.text;
    EXPECT_EQ(service.received[0].opcode, 0x8);
    EXPECT_TRUE(service.received[0].masked);
    EXPECT_EQ(service.received[0].payload, closePayload(1002, c.text));
  }
}

// A message of exactly 1 << 20 = 1,048,576 bytes passes. The second one is a byte longer but split
// in two, so neither fragment alone is over the bound: the limit counts the whole message.
TEST_F(CommandChannel, AMessagePastTheBoundEndsTheRead) {
  std::string limit(1 << 20, 'm');
  ChannelService service([&](PeerConnection& p) {
    p.send(wire::binary(limit));
    p.send(wire::frame(0x02, limit) + wire::frame(0x80, "!"));
  });
  auto [payloads, error] = readAll(service);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), limit.size());
  EXPECT_EQ(error, "websocket: read limit exceeded");
  ASSERT_EQ(service.received.size(), 1u);
  EXPECT_EQ(service.received[0].payload, closePayload(1009));
}

// The same two bytes go out as binary and as text; only the text message is checked, and its
// refusal is told to the service with code 1007.
TEST_F(CommandChannel, TextThatIsNotUTF8IsRefusedButBinaryIsNot) {
  ChannelService service([&](PeerConnection& p) { p.send(wire::binary("\xff\xfe")); p.send(wire::text("\xff\xfe")); });
  auto [payloads, error] = readAll(service);
  EXPECT_EQ(payloads, std::vector<std::string>{"\xff\xfe"});
  EXPECT_EQ(error, "websocket: invalid UTF-8 in text message");
  ASSERT_EQ(service.received.size(), 1u);
  EXPECT_EQ(service.received[0].payload, closePayload(1007));
}

// The frame check has already recorded the close when Beast rejects the text, so readErrorText
// must prefer Beast's error to the recorded close. The letter A is written \\x41 because a hex
// escape would otherwise take it in as another digit.
TEST_F(CommandChannel, AFailureInFrontOfACloseKeepsItsOwnText) {
  // Both frames arrive in one chunk; the close behind the bad frame is never
  // reached.
  ChannelService service([&](PeerConnection& p) { p.send(wire::text("\xff\x41") + wire::close(1000)); });
  auto [payloads, error] = readAll(service);
  EXPECT_EQ(error, "websocket: invalid UTF-8 in text message");
}

TEST_F(CommandChannel, AResetConnectionIsAReadError) {
  ChannelService service([&](PeerConnection& p) {
    p.send(wire::text("one") + wire::ping(""));
    p.readFrame();  // the pong: the client is waiting in its next read
    p.reset();
  });
  auto [payloads, error] = readAll(service);
  EXPECT_EQ(payloads, std::vector<std::string>{"one"});
  EXPECT_FALSE(error.empty());
#ifndef _WIN32  // Wine reports a reset as the end of the stream
  EXPECT_NE(error.find("reset"), std::string::npos) << error;
#endif
  EXPECT_EQ(logged.substr(20), "Read: " + error + "\n");
}

#ifdef _WIN32
// Windows' numbers of the options (ws2ipdef.h of its SDK), which the
// mingw-w64 headers do not name yet; TCP_KEEPALIVE is its TCP_KEEPIDLE.
constexpr int TCP_KEEPIDLE = 3;
constexpr int TCP_KEEPCNT = 16;
constexpr int TCP_KEEPINTVL = 17;

// Under Wine a socket is a Linux socket, which Linux's ss shows: the seconds
// left on the keepalive timer of the connection to 127.0.0.1:`port`, or
// nothing when there is none (or ss cannot be run).
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"); }

std::optional<int> keepaliveTimerUnderWine(std::uint16_t port) {
  const std::string out = "/tmp/clicker-ss-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(port);
  // Wine starts a Linux program given by its path on the Z: drive.
  std::string command = "Z:\\bin\\sh -c \"ss -tnoH state established dst 127.0.0.1:" +
                        std::to_string(port) + " >" + out + ".part && mv " + out + ".part " + out +
                        "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return std::nullopt;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Its end cannot be waited for from here: its output can.
  const std::string file = "Z:" + out;
  std::string text;
  for (int attempt = 0; attempt < 200 && text.empty(); ++attempt) {
    Sleep(50);
    text = readFile(file);
  }
  DeleteFileA(file.c_str());
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(timer:\(keepalive,(\d+)sec)"))) return std::nullopt;
  return std::stoi(m[1]);
}
#endif

// What the system does with a connection whose peer went silent, as the
// options in force on the channel's socket say; the tests of the built
// client (dead_channel_test) cut real connections.
TEST_F(CommandChannel, ItsConnectionGivesUpOnASilentPeerInTime) {
  ChannelService service([](PeerConnection&) {});
  auto conn = dialChannel(dialer, service.url(), headers);
  ASSERT_TRUE(conn) << conn.error().message();
  curl_socket_t socket = channelSocket(**conn);
  // Nothing when the system does not know the option.
  auto option = [socket](int level, int name) -> std::optional<int> {
    int value = -1;
#ifdef _WIN32
    int size = sizeof value;
#else
    socklen_t size = sizeof value;
#endif
    if (getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &size) != 0) return std::nullopt;
    return value;
  };
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE).value_or(0), 0);
  const auto idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const auto interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const auto probes = option(IPPROTO_TCP, TCP_KEEPCNT);
#ifdef _WIN32
  // Wine's sockets (and Windows before 10 version 1709) cannot read these
  // back; libcurl sets the idle time and interval there all the same, with
  // SIO_KEEPALIVE_VALS. Under Wine the Linux socket beneath shows the idle
  // time on its keepalive timer, just started.
  if (!idle && !interval && !probes) {
    if (!underWine()) return;
    auto left = keepaliveTimerUnderWine(service.peer.port());
    ASSERT_TRUE(left) << "no keepalive timer on the channel's connection";
    RecordProperty("keepalive_timer_left", *left);
    EXPECT_LE(*left, kKeepaliveIdle.count());
    EXPECT_GT(*left, kKeepaliveIdle.count() - 10);
    conn->reset();
    service.peer.stop();
    return;
  }
#endif
  ASSERT_TRUE(idle && interval && probes);
  EXPECT_EQ(*idle, kKeepaliveIdle.count());
  EXPECT_EQ(*interval, kKeepaliveInterval.count());
  EXPECT_EQ(*probes, kKeepaliveProbes);
  // The service pings at least every 30 s: a working channel is never idle
  // long enough to be probed.
  EXPECT_GT(*idle, 30 + 5);
  // A dead one ends well within the 90 s after the last byte received.
  EXPECT_LE(*idle + *probes * *interval, 90 - 15);
#ifdef TCP_USER_TIMEOUT
  // A pong that is never acknowledged ends it by the same time.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), (*idle + *probes * *interval) * 1000);
#endif
  conn->reset();
  service.peer.stop();
}

TEST_F(CommandChannel, AnyReplyButAValidSwitchIsABadHandshake) {
  // Ends without an accept key and without the blank line; the cases below add a wrong key or none
  // at all.
  std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // Each reply breaks one thing. The refusals with a body matter too: if Beast asks for more than
  // the head, the stream answers replyBodyNotRead, which dialChannel must also turn into a bad
  // handshake and not into a connection error.
  std::vector<std::function<std::string(const std::string&)>> replies = {
      [](const std::string&) { return wire::reply(401, "token refused"); },
      [](const std::string&) { return std::string("HTTP/1.1 401 Unauthorized\r\n\r\nno length, no end"); },
      [](const std::string&) { return wire::reply(200, ""); },
      [](const std::string&) { return wire::reply(302, "", "Location: /elsewhere\r\n"); },
      [&](const std::string&) { return ok + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"; },
      [&](const std::string&) { return ok + "\r\n"; },
      [](const std::string& h) {
        // The accept key is right here and in the next case, so only the Upgrade or the Connection
        // header can be the cause of the refusal.
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + wire::acceptFor(wire::header(h, "Sec-WebSocket-Key")) + "\r\n\r\n";
      },
      [](const std::string& h) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
               "Sec-WebSocket-Accept: " + wire::acceptFor(wire::header(h, "Sec-WebSocket-Key")) + "\r\n\r\n";
      },
      [](const std::string&) { return std::string("hello there\r\n\r\n"); },
      [](const std::string&) { return std::string(); },  // the connection just ends
  };
  for (auto& reply : replies) {
    ScriptedPeer peer([&](PeerConnection& c) {
      if (auto head = c.readHead()) c.send(reply(*head));
    });
    auto conn = dialChannel(dialer, peer.url("ws") + "/ws", headers);
    peer.stop();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "websocket: bad handshake");
  }
}

// The connection succeeds and the request is read, so the limit strikes while the client waits for
// the reply. The deadline is set at the start of dialChannel, so time spent connecting counts
// towards the 300 ms.
TEST_F(CommandChannel, TheDialHasATimeLimit) {
  dialer.handshakeTimeout = std::chrono::milliseconds(300);
  ScriptedPeer peer([](PeerConnection& c) {
    c.readHead();
    c.readToEnd();  // never answers
  });
  auto conn = dialChannel(dialer, peer.url("ws") + "/ws", headers);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "i/o timeout");
}

TEST_F(CommandChannel, ConnectionFailuresKeepTheirOwnText) {
  // Nothing is expected to listen on a free port. The text is libcurl's, so the test only makes
  // sure that it is not empty and not the handshake error.
  auto refused = dialChannel(dialer, "ws://127.0.0.1:" + std::to_string(freePort()) + "/ws", headers);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message(), "");
  EXPECT_NE(refused.error().message(), "websocket: bad handshake");
  // The scheme is refused before libcurl is called, so port 1 is never contacted.
  auto badScheme = dialChannel(dialer, "http://127.0.0.1:1/ws", headers);
  ASSERT_FALSE(badScheme);
  EXPECT_EQ(badScheme.error().message(), "malformed ws or wss URL");
}

class SecureChannel : public CommandChannel {
 protected:
  TempDir dir;
};

TEST_F(SecureChannel, SpeaksOverVerifiedTLSOfferingOnlyHTTP11) {
  auto pki = makeTestPKI(dir.path(), "DNS:localhost");
  ASSERT_TRUE(pki);
  dialer.caFile = pki->caFile;
  ChannelService service([](PeerConnection& c) { c.send(wire::text("secure") + wire::close(1000)); }, "",
                         PeerTLS{pki->certFile, pki->keyFile});
  CapturedStderr err;
  auto conn = dialChannel(dialer, "wss://localhost:" + std::to_string(service.peer.port()) + "/ws", headers);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(readMessage(**conn).value_or(""), "secure");
  auto end = readMessage(**conn);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "websocket: close 1000 (normal)");
  // Destroys the channel, not just the result around it, so that the service's read loop ends
  // before stop().
  conn->reset();
  service.peer.stop();
  // A list with this one entry shows that h2 was not offered; a server choosing it could not take
  // the HTTP/1.1 upgrade.
  EXPECT_EQ(service.alpn, "http/1.1");
  EXPECT_EQ(wire::header(service.head, "Host"), "localhost:" + std::to_string(service.peer.port()));
  ASSERT_EQ(service.received.size(), 1u);
  EXPECT_EQ(service.received[0].payload, closePayload(1000));
}

TEST_F(SecureChannel, RefusesAnUnknownCAAndAWrongName) {
  auto pki = makeTestPKI(dir.path(), "DNS:localhost");
  ASSERT_TRUE(pki);
  ChannelService service([](PeerConnection&) {}, "", PeerTLS{pki->certFile, pki->keyFile});
  auto unknownCA = dialChannel(dialer, "wss://localhost:" + std::to_string(service.peer.port()) + "/ws", headers);
  dialer.caFile = pki->caFile;
  auto wrongName = dialChannel(dialer, service.url("wss"), headers);
  service.peer.stop();
  for (const auto* result : {&unknownCA, &wrongName}) {
    ASSERT_FALSE(*result);
    EXPECT_NE(result->error().message(), "websocket: bad handshake");
    EXPECT_NE(result->error().message(), "");
  }
  // No request arrived from either dial, so the Authorization header was not sent to a peer that
  // failed verification.
  EXPECT_EQ(service.head, "");
}

}  // namespace
