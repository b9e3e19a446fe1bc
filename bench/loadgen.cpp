// The benchmark's load generator: opens paired sessions on a pairing service
// (clicker-service or bench/relay.mjs; the protocol of service/protocol/session_hub.h) and
// sends phone commands at a given rate, timing each one to the presenter and
// to its acknowledgement. One thread; driven by lines on standard input, each
// answered by one line on standard output:
//   open N              open N more paired sessions  -> "opened TOTAL FAILED"
//   run RATE SECONDS S  send RATE commands a second in all, round robin over
//                       the sessions, for SECONDS; then wait for the answers
//                       (at most 3 s)               -> one JSON object; with S=1
//                       it holds every latency in microseconds
//   quit
// Usage: loadgen PORT FIRST_ADDRESS ADDRESSES [PHONE_PORT]
//   connections come from 127.0.0.FIRST_ADDRESS .. +ADDRESSES-1 in turn, so
//   that each source address asks for few tokens. The token request and the
//   presenter go to 127.0.0.1:PORT, the phones to PHONE_PORT (by default the
//   same): with two instances sharing sessions, every command crosses between
//   them.
//
// It must cost far less CPU per command than the targets it measures, on a
// machine where a system call costs about a microsecond and a wakeup several.
// So Beast does only the token request and the upgrade handshakes (and the
// phone's hello and welcome); then each WebSocket is a raw non-blocking socket
// in one level-triggered epoll, registered once: a command is one send(), and
// what comes is one recvmsg() per ready socket (websocket/ws_frame.h cuts
// it into frames). A run wakes once a millisecond, sends what is due and reads what
// came; latencies end at the kernel's receive stamp of the answer, not at the
// moment this process got round to reading it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ws_frame.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
// When a command was sent and when its bytes reached the receiving socket: the
// kernel stamps what it receives with this clock (SO_TIMESTAMPNS).
using WallClock = std::chrono::system_clock;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

namespace {

// One side of the target: where the token request and the presenter go, or
// where the phones go.
struct Side {
  std::uint16_t port = 0;
  std::string host;  // "127.0.0.1:PORT", the Host of its requests
};
Side presenterSide, phoneSide;
int firstAddress;
int addresses;

// Masks and handshake keys need not be unpredictable here, only present.
std::uint64_t prngState = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(
    Clock::now().time_since_epoch().count());
std::uint64_t prng() {  // xorshift64
  prngState ^= prngState << 13;
  prngState ^= prngState >> 7;
  prngState ^= prngState << 17;
  return prngState;
}

// Far above any message of the protocol.
constexpr std::size_t largestMessage = 1 << 20;

// One WebSocket once the handshake is done: a raw socket.
struct Conn {
  int fd = -1;  // -1 once closed (or before it is taken over from Asio)
  ws::FrameReader in{ws::Role::server, largestMessage};
  std::string out;  // what a send() could not take yet: written on EPOLLOUT
};

// A command on its way: to the presenter, and to its answer on the phone.
struct Sent {
  std::uint64_t id;
  WallClock::time_point at;
  bool answered = false;
  bool relayed = false;  // or never will be: it was rejected
};

struct Session {
  Conn presenter, phone;
  bool welcomed = false;
  bool open = false;
  std::vector<Sent> inFlight;  // in the order sent; answers may come in any order
  unsigned unanswered = 0;
};

std::vector<std::unique_ptr<Session>> sessions;
int epollFd = -1;

// epoll's data for a connection: the session's index and which side it is.
std::uint64_t keyOf(std::size_t index, bool phone) { return index * 2 + phone; }

struct Run {
  bool sampling = false;
  std::uint64_t sent = 0, relayed = 0, acked = 0, rejected = 0, skipped = 0;
  std::vector<std::uint32_t> relayLatency, ackLatency;  // microseconds
  std::map<std::string, std::uint64_t> rejectedFor;      // by the answer's reason
} run;
std::uint64_t nextId = 1;

std::uint32_t micros(std::chrono::nanoseconds d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// A connection that failed or was closed: the session is no longer open.
void drop(Session& s, Conn& c) {
  if (c.fd >= 0) ::close(c.fd);  // leaves the epoll with it
  c.fd = -1;
  s.open = false;
}

// What the epoll watches a connection for: its input, and room for its
// output while some waits.
void watch(Conn& c, std::uint64_t key, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
}

// Writes a frame now, or after what waits before it; a socket that cannot
// take it all is watched for EPOLLOUT until it has.
void write(Session& s, Conn& c, std::uint64_t key, const char* data, std::size_t size) {
  if (c.fd < 0) return;
  if (!c.out.empty()) {
    c.out.append(data, size);
    return;
  }
  ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(size)) return;
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return drop(s, c);
    n = 0;
  }
  c.out.assign(data + n, size - static_cast<std::size_t>(n));
  watch(c, key, EPOLLIN | EPOLLOUT);
}

void flush(Session& s, Conn& c, std::uint64_t key) {
  ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(s, c);
    return;
  }
  c.out.erase(0, static_cast<std::size_t>(n));
  if (c.out.empty()) watch(c, key, EPOLLIN);
}

// A mask key for a client frame. A server refuses unmasked client frames,
// but the mask guards nothing here (it is against proxies caching), so any
// cheap number will do.
ws::MaskKey maskKey() {
  std::uint64_t bits = prng();
  ws::MaskKey key;
  std::memcpy(key.data(), &bits, key.size());
  return key;
}

void writeFrame(Session& s, Conn& c, std::uint64_t key, ws::Opcode op, std::string_view payload) {
  char frame[ws::kMaxHeaderSize + ws::kControlPayloadMax];  // commands and control frames are short
  if (payload.size() > ws::kControlPayloadMax) return;
  write(s, c, key, frame, ws::writeFrame(frame, ws::Role::client, op, payload, maskKey()));
}

// Hands each whole message or control frame that `bytes` complete (with
// what came before them) to on(Opcode, std::string_view payload), which
// answers whether to go on. False on a frame that no server may send, or
// when `on` said to stop.
template <class On>
bool readFrames(Conn& c, std::string_view bytes, On&& on) {
  c.in.append(bytes);
  for (;;) {
    auto next = c.in.next();
    if (std::holds_alternative<ws::NeedMore>(next)) return true;
    const auto* frame = std::get_if<ws::Frame>(&next);
    if (!frame || !on(frame->opcode, std::string_view(frame->payload))) return false;
  }
}

std::vector<Sent>::iterator findSent(Session& s, std::uint64_t id) {
  return std::find_if(s.inFlight.begin(), s.inFlight.end(),
                      [id](const Sent& x) { return x.id == id && !x.answered; });
}

// The presenter is told the command's name only, so each message it gets is
// the oldest command not relayed yet.
void onPresenterMessage(Session& s, WallClock::time_point came) {
  auto sent = std::find_if(s.inFlight.begin(), s.inFlight.end(), [](const Sent& x) { return !x.relayed; });
  if (sent == s.inFlight.end()) return;
  ++run.relayed;
  if (run.sampling) run.relayLatency.push_back(micros(came - sent->at));
  sent->relayed = true;
  if (sent->answered) s.inFlight.erase(sent);
}

// The answers to commands; anything else (the welcome's news of the
// presenter, takeover messages) is not counted.
void onPhoneMessage(Session& s, std::string_view text, WallClock::time_point came) {
  if (!s.welcomed) {
    s.welcomed = text.find("\"welcome\"") != std::string_view::npos;
    return;
  }
  bool ack = text.find("\"ack\"") != std::string_view::npos;
  bool rejected = text.find("\"rejected\"") != std::string_view::npos;
  if (!ack && !rejected) return;
  auto at = text.find("\"id\":");
  if (at == std::string_view::npos) return;
  std::uint64_t id = 0;
  std::from_chars(text.data() + at + 5, text.data() + text.size(), id);
  auto sent = findSent(s, id);
  if (sent == s.inFlight.end()) return;
  if (ack) {
    ++run.acked;
    if (run.sampling) run.ackLatency.push_back(micros(came - sent->at));
  } else {
    ++run.rejected;
    auto reason = text.find("\"reason\":\"");
    std::string why = "?";
    if (reason != std::string_view::npos) {
      reason += 10;
      why = std::string(text.substr(reason, text.find('"', reason) - reason));
    }
    ++run.rejectedFor[why];
    sent->relayed = true;  // it will not come to the presenter
  }
  sent->answered = true;
  --s.unanswered;
  if (sent->relayed) s.inFlight.erase(sent);
}

// A frame from the server: pings are answered, a close is answered and the
// socket closed; messages go to their side.
bool onFrame(Session& s, bool phone, ws::Opcode op, std::string_view payload, std::uint64_t key,
             WallClock::time_point came) {
  Conn& c = phone ? s.phone : s.presenter;
  switch (op) {
    case ws::Opcode::ping:
      writeFrame(s, c, key, ws::Opcode::pong, payload);
      return true;
    case ws::Opcode::pong:
      return true;
    case ws::Opcode::close:
      writeFrame(s, c, key, ws::Opcode::close, payload.substr(0, 2));  // its code back
      drop(s, c);
      return false;
    default:
      if (phone) {
        onPhoneMessage(s, payload, came);
      } else {
        onPresenterMessage(s, came);
      }
      return true;
  }
}

// One recvmsg() per readiness: with a level-triggered epoll, what it leaves
// comes at the next epoll_wait. The time the bytes came is the kernel's stamp
// (of the last packet read), so that answers are timed right although they
// are read up to a tick later.
void readFrom(Session& s, bool phone, std::uint64_t key) {
  static char buffer[1 << 16];
  Conn& c = phone ? s.phone : s.presenter;
  iovec data{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(c.fd, &msg, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return drop(s, c);
  WallClock::time_point came{};
  cmsghdr* stamp = CMSG_FIRSTHDR(&msg);
  if (stamp && stamp->cmsg_level == SOL_SOCKET && stamp->cmsg_type == SCM_TIMESTAMPNS) {
    timespec t;
    std::memcpy(&t, CMSG_DATA(stamp), sizeof t);
    came += std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(t.tv_sec) +
                                                            std::chrono::nanoseconds(t.tv_nsec));
  } else {
    came = WallClock::now();  // bytes that came before the socket asked for stamps
  }
  bool ok = readFrames(c, std::string_view(buffer, static_cast<std::size_t>(n)),
                      [&](ws::Opcode op, std::string_view payload) {
                        return onFrame(s, phone, op, payload, key, came);
                      });
  if (!ok) drop(s, c);
}

// Serves every socket that is ready, without waiting.
constexpr int batch = 256;
void serveReady() {
  epoll_event events[batch];
  int n;
  do {
    n = ::epoll_wait(epollFd, events, batch, 0);
    for (int i = 0; i < n; ++i) {
      std::uint64_t key = events[i].data.u64;
      Session& s = *sessions[key / 2];
      bool phone = key % 2;
      Conn& c = phone ? s.phone : s.presenter;
      if (c.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(s, phone, key);
      if (c.fd >= 0 && (events[i].events & EPOLLOUT)) flush(s, c, key);
    }
  } while (n == batch);
}

// Sleeps until `until`. The run wakes once a tick, not at each answer: a
// wakeup costs several microseconds here, and the receive stamps time the
// answers right however late they are read.
void sleepUntil(Clock::time_point until) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// Between runs the sockets still get pings (which must be answered for the
// connection to live) and late answers.
asio::awaitable<void> serveBetweenRuns() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(noThrow);
    serveReady();
  }
}

// A TCP connection to the service from the next source address.
asio::awaitable<error_code> connect(tcp::socket& socket, std::size_t n, const Side& side) {
  error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return ec;
  auto local = asio::ip::make_address_v4(0x7f000000u + static_cast<unsigned>(firstAddress + n % addresses));
  socket.bind(tcp::endpoint(local, 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), side.port), noThrow);
  co_return cec;
}

asio::awaitable<std::string> token(std::size_t n) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (co_await connect(stream.socket(), n, presenterSide)) co_return "";
  http::request<http::empty_body> req(http::verb::get, "/token", 11);
  req.set(http::field::host, presenterSide.host);
  req.set(http::field::connection, "close");
  auto [wec, w] = co_await http::async_write(stream, req, noThrow);
  if (wec) co_return "";
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [rec, r] = co_await http::async_read(stream, buffer, res, noThrow);
  if (rec || res.result() != http::status::ok) co_return "";
  const std::string& body = res.body();
  auto at = body.find("\"id\":\"");
  if (at == std::string::npos) co_return "";
  at += 6;
  co_return body.substr(at, body.find('"', at) - at);
}

// A Sec-WebSocket-Key: 16 bytes in base64. Its last character before the
// padding holds 2 bits only.
std::string webSocketKey() {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string key;
  for (int i = 0; i < 21; ++i) key += digits[prng() % 64];
  key += "AQgw"[prng() % 4];
  return key + "==";
}

// The upgrade request and its answer; what the server sent after the answer
// stays in `buffer`, for the frame reader.
asio::awaitable<bool> upgrade(tcp::socket& socket, beast::flat_buffer& buffer, std::size_t n,
                              const Side& side, const std::string& target, http::field field,
                              const std::string& value) {
  if (co_await connect(socket, n, side)) co_return false;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, side.host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, webSocketKey());
  req.set(http::field::sec_websocket_version, "13");
  req.set(field, value);
  auto [wec, w] = co_await http::async_write(socket, req, noThrow);
  if (wec) co_return false;
  http::response<http::empty_body> res;
  auto [rec, r] = co_await http::async_read(socket, buffer, res, noThrow);
  co_return !rec && res.result() == http::status::switching_protocols;
}

// Feeds what Asio read to the connection's frame reader, so that no byte
// read before the socket changes hands is lost.
bool feed(Session& s, bool phone, std::uint64_t key, beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  bool ok = readFrames(phone ? s.phone : s.presenter,
                       std::string_view(static_cast<const char*>(data.data()), data.size()),
                       [&](ws::Opcode op, std::string_view payload) {
                         return onFrame(s, phone, op, payload, key, WallClock::now());
                       });
  buffer.consume(buffer.size());
  return ok;
}

// Hands a socket from Asio to the epoll.
bool adopt(Conn& c, tcp::socket& socket, std::uint64_t key) {
  error_code ec;
  int fd = socket.release(ec);
  if (ec) return false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return false;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  c.fd = fd;
  return true;
}

// Token, presenter, phone and its hello, as the client and the page do.
asio::awaitable<bool> openSession(std::size_t index, std::size_t n) {
  Session& s = *sessions[index];
  auto executor = co_await asio::this_coro::executor;
  std::string id = co_await token(n);
  if (id.empty()) co_return false;
  tcp::socket presenter(executor), phone(executor);
  beast::flat_buffer presenterIn, phoneIn;
  if (!co_await upgrade(presenter, presenterIn, n, presenterSide, "/ws", http::field::authorization,
                        "Bearer " + id)) {
    co_return false;
  }
  if (!co_await upgrade(phone, phoneIn, n, phoneSide, "/slide/" + id + "/ws", http::field::origin,
                        "http://" + phoneSide.host)) {
    co_return false;
  }
  error_code ec;
  phone.set_option(tcp::no_delay(true), ec);  // as a browser does: a command is not held back
  char hello[64];
  std::size_t size =
      ws::writeFrame(hello, ws::Role::client, ws::Opcode::text, R"({"type":"hello"})", maskKey());
  if (std::get<0>(co_await asio::async_write(phone, asio::buffer(hello, size), noThrow))) co_return false;
  // The welcome is read here, before the socket is handed over.
  const std::uint64_t phoneKey = keyOf(index, true), presenterKey = keyOf(index, false);
  for (;;) {
    if (!feed(s, true, phoneKey, phoneIn)) co_return false;
    if (s.welcomed) break;
    auto [rec, r] = co_await phone.async_read_some(phoneIn.prepare(4096), noThrow);
    if (rec) co_return false;
    phoneIn.commit(r);
  }
  if (!adopt(s.presenter, presenter, presenterKey) || !adopt(s.phone, phone, phoneKey)) co_return false;
  if (!feed(s, false, presenterKey, presenterIn)) co_return false;
  s.open = s.presenter.fd >= 0 && s.phone.fd >= 0;
  co_return s.open;
}

asio::awaitable<void> openSessions(std::size_t count) {
  std::size_t first = sessions.size();
  for (std::size_t i = 0; i < count; ++i) sessions.push_back(std::make_unique<Session>());
  std::size_t next = first;
  std::size_t failed = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < sessions.size()) {
      std::size_t n = next++;
      if (!co_await openSession(n, n)) ++failed;
    }
  };
  // A few at a time, as a crowd of clients would arrive.
  using namespace asio::experimental::awaitable_operators;
  co_await (worker() && worker() && worker() && worker() && worker() && worker() && worker() &&
            worker());
  std::printf("opened %zu %zu\n", sessions.size(), failed);
  std::fflush(stdout);
}

void send(Session& s, std::size_t index) {
  if (!s.open || s.unanswered >= 4) {
    ++run.skipped;  // answers are late: the target is behind
    return;
  }
  static constexpr std::string_view names[] = {"SlideNext", "SlidePreviously"};
  std::uint64_t id = nextId++;
  char text[96];
  char* end = text;
  auto put = [&end](std::string_view part) { end = std::copy(part.begin(), part.end(), end); };
  put(R"({"type":"command","id":)");
  end = std::to_chars(end, text + sizeof text, id).ptr;
  put(R"(,"name":")");
  put(names[id % 2]);
  put("\"}");
  s.inFlight.push_back(Sent{id, WallClock::now()});
  ++s.unanswered;
  ++run.sent;
  writeFrame(s, s.phone, keyOf(index, true), ws::Opcode::text,
             std::string_view(text, static_cast<std::size_t>(end - text)));
}

void printList(const char* name, std::vector<std::uint32_t>& values) {
  std::printf(",\"%s\":[", name);
  for (std::size_t i = 0; i < values.size(); ++i) std::printf(i ? ",%u" : "%u", values[i]);
  std::printf("]");
}

// The run owns the thread: no Asio work is due while it lasts, and its
// epoll_wait is where every answer is timed.
void runAt(double rate, double seconds, bool sampling) {
  run = Run{};
  run.sampling = sampling;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t issued = 0;
  std::size_t turn = 0;
  // Each tick sends what is due by then in a burst, as a timer would, then
  // reads all the answers that came meanwhile.
  const auto tick = std::chrono::milliseconds(1);
  // When the last answer came: a target that falls behind answers its
  // backlog after the sending ends, and its rate is counted over that time.
  auto lastAnswer = start;
  auto serve = [&lastAnswer] {
    auto answers = run.acked + run.rejected;
    serveReady();
    if (run.acked + run.rejected != answers) lastAnswer = Clock::now();
  };
  for (auto now = start; now < end; now = Clock::now()) {
    auto due = static_cast<std::uint64_t>(rate * std::chrono::duration<double>(now - start).count());
    for (; issued < due && !sessions.empty(); ++issued, ++turn) {
      std::size_t index = turn % sessions.size();
      send(*sessions[index], index);
    }
    sleepUntil(std::min(Clock::now() + tick, end));
    serve();
  }
  auto sendingEnded = Clock::now();
  auto waitUntil = sendingEnded + std::chrono::seconds(3);
  while (run.acked + run.rejected < run.sent && Clock::now() < waitUntil) {
    sleepUntil(Clock::now() + tick);
    serve();
  }
  std::size_t open = 0;
  for (auto& s : sessions) open += s->open;
  std::printf("{\"sent\":%llu,\"relayed\":%llu,\"acked\":%llu,\"rejected\":%llu,\"skipped\":%llu,"
              "\"open\":%zu,\"seconds\":%.3f,\"answered\":%.3f",
              (unsigned long long)run.sent, (unsigned long long)run.relayed,
              (unsigned long long)run.acked, (unsigned long long)run.rejected,
              (unsigned long long)run.skipped, open,
              std::chrono::duration<double>(sendingEnded - start).count(),
              std::chrono::duration<double>(std::max(lastAnswer, sendingEnded) - start).count());
  std::printf(",\"rejectedFor\":{");
  const char* comma = "";
  for (auto& [why, n] : run.rejectedFor) {
    std::printf("%s\"%s\":%llu", comma, why.c_str(), (unsigned long long)n);
    comma = ",";
  }
  std::printf("}");
  if (sampling) {
    printList("relayLatency", run.relayLatency);
    printList("ackLatency", run.ackLatency);
  }
  std::printf("}\n");
  std::fflush(stdout);
  for (auto& s : sessions) {
    s->inFlight.clear();
    s->unanswered = 0;
  }
}

asio::awaitable<void> commands(asio::posix::stream_descriptor& in) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n', noThrow);
    if (ec) break;
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    char verb[16] = {};
    double a = 0, b = 0;
    int c = 0;
    std::sscanf(line.c_str(), "%15s %lf %lf %d", verb, &a, &b, &c);
    std::string_view v = verb;
    if (v == "open") {
      co_await openSessions(static_cast<std::size_t>(a));
    } else if (v == "run") {
      runAt(a, b, c != 0);
    } else if (v == "quit") {
      break;
    }
  }
  std::fflush(stdout);
  std::_Exit(0);  // no orderly close of thousands of sockets: the targets are stopped anyway
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: loadgen PORT FIRST_ADDRESS ADDRESSES [PHONE_PORT]\n");
    return 2;
  }
  auto side = [](const char* text) {
    auto p = static_cast<std::uint16_t>(std::atoi(text));
    return Side{p, "127.0.0.1:" + std::to_string(p)};
  };
  presenterSide = side(argv[1]);
  phoneSide = side(argc == 5 ? argv[4] : argv[1]);
  firstAddress = std::atoi(argv[2]);
  addresses = std::atoi(argv[3]);
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    std::perror("epoll_create1");
    return 1;
  }
  asio::io_context ioc(1);
  asio::posix::stream_descriptor in(ioc, ::dup(0));
  asio::co_spawn(ioc, commands(in), asio::detached);
  asio::co_spawn(ioc, serveBetweenRuns(), asio::detached);
  ioc.run();
}
