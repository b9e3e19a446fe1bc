// The benchmark's load generator: opens paired sessions on a pairing service
// (clicker-service or bench/relay.mjs; the protocol of service/hub.h) and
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
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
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

struct Session {
  explicit Session(asio::io_context& ioc) : presenter(ioc), phone(ioc) {}
  websocket::stream<beast::tcp_stream> presenter;
  websocket::stream<beast::tcp_stream> phone;
  beast::flat_buffer presenterIn, phoneIn;
  std::deque<std::string> phoneOut;
  bool writing = false;
  bool open = false;
  std::deque<Clock::time_point> toPresenter;                             // send times, in order
  // By id, in the order sent; answered in any order (an answer may come late).
  std::deque<std::pair<std::uint64_t, Clock::time_point>> toAcknowledge;
};

std::vector<std::unique_ptr<Session>> sessions;

struct Run {
  bool sampling = false;
  std::uint64_t sent = 0, relayed = 0, acked = 0, rejected = 0, skipped = 0;
  std::vector<std::uint32_t> relayLatency, ackLatency;  // microseconds
  std::map<std::string, std::uint64_t> rejectedFor;      // by the answer's reason
} run;
std::uint64_t nextId = 1;

std::uint32_t micros(Clock::duration d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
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

asio::awaitable<bool> handshake(websocket::stream<beast::tcp_stream>& ws, std::size_t n,
                                const Side& side, const std::string& target,
                                http::field field, const std::string& value) {
  if (co_await connect(beast::get_lowest_layer(ws).socket(), n, side)) co_return false;
  ws.set_option(websocket::stream_base::decorator(
      [field, value](websocket::request_type& req) { req.set(field, value); }));
  auto [ec] = co_await ws.async_handshake(side.host, target, noThrow);
  co_return !ec;
}

void onPhoneMessage(Session& s, std::string_view text) {
  bool ack = text.find("\"ack\"") != std::string_view::npos;
  bool rejected = text.find("\"rejected\"") != std::string_view::npos;
  if (!ack && !rejected) return;
  auto at = text.find("\"id\":");
  if (at == std::string_view::npos) return;
  std::uint64_t id = std::strtoull(text.data() + at + 5, nullptr, 10);
  auto sent = std::find_if(s.toAcknowledge.begin(), s.toAcknowledge.end(),
                           [id](const auto& entry) { return entry.first == id; });
  if (sent == s.toAcknowledge.end()) return;
  if (ack) {
    ++run.acked;
    if (run.sampling) run.ackLatency.push_back(micros(Clock::now() - sent->second));
  } else {
    ++run.rejected;
    auto reason = text.find("\"reason\":\"");
    std::string why = "?";
    if (reason != std::string_view::npos) {
      reason += 10;
      why = std::string(text.substr(reason, text.find('"', reason) - reason));
    }
    ++run.rejectedFor[why];
  }
  s.toAcknowledge.erase(sent);
}

asio::awaitable<void> readPresenter(Session& s) {
  for (;;) {
    auto [ec, n] = co_await s.presenter.async_read(s.presenterIn, noThrow);
    if (ec) break;
    s.presenterIn.consume(n);
    if (s.toPresenter.empty()) continue;
    ++run.relayed;
    if (run.sampling) run.relayLatency.push_back(micros(Clock::now() - s.toPresenter.front()));
    s.toPresenter.pop_front();
  }
  s.open = false;
}

asio::awaitable<void> readPhone(Session& s) {
  for (;;) {
    auto [ec, n] = co_await s.phone.async_read(s.phoneIn, noThrow);
    if (ec) break;
    auto data = s.phoneIn.cdata();
    onPhoneMessage(s, std::string_view(static_cast<const char*>(data.data()), data.size()));
    s.phoneIn.consume(n);
  }
  s.open = false;
}

asio::awaitable<void> writePhone(Session& s) {
  s.writing = true;
  while (!s.phoneOut.empty()) {
    auto [ec, n] = co_await s.phone.async_write(asio::buffer(s.phoneOut.front()), noThrow);
    if (ec) {
      s.open = false;
      break;
    }
    s.phoneOut.pop_front();
  }
  s.writing = false;
}

// Token, presenter, phone and its hello, as the client and the page do.
asio::awaitable<bool> openSession(Session& s, std::size_t n) {
  std::string id = co_await token(n);
  if (id.empty()) co_return false;
  if (!co_await handshake(s.presenter, n, presenterSide, "/ws", http::field::authorization,
                          "Bearer " + id)) {
    co_return false;
  }
  if (!co_await handshake(s.phone, n, phoneSide, "/slide/" + id + "/ws", http::field::origin,
                          "http://" + phoneSide.host)) {
    co_return false;
  }
  s.phone.text(true);
  std::string hello = R"({"type":"hello"})";
  if (std::get<0>(co_await s.phone.async_write(asio::buffer(hello), noThrow))) co_return false;
  auto [ec, n2] = co_await s.phone.async_read(s.phoneIn, noThrow);
  if (ec) co_return false;
  s.phoneIn.consume(n2);
  s.open = true;
  co_return true;
}

asio::awaitable<void> openSessions(std::size_t count) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t first = sessions.size();
  for (std::size_t i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<Session>(static_cast<asio::io_context&>(executor.context())));
  }
  std::size_t next = first;
  std::size_t failed = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < sessions.size()) {
      std::size_t n = next++;
      Session& s = *sessions[n];
      if (co_await openSession(s, n)) {
        asio::co_spawn(executor, readPresenter(s), asio::detached);
        asio::co_spawn(executor, readPhone(s), asio::detached);
      } else {
        ++failed;
      }
    }
  };
  // A few at a time, as a crowd of clients would arrive.
  using namespace asio::experimental::awaitable_operators;
  co_await (worker() && worker() && worker() && worker() && worker() && worker() && worker() &&
            worker());
  std::printf("opened %zu %zu\n", sessions.size(), failed);
  std::fflush(stdout);
}

void send(Session& s) {
  if (!s.open || s.toAcknowledge.size() >= 4) {
    ++run.skipped;  // answers are late: the target is behind
    return;
  }
  static const char* names[] = {"SlideNext", "SlidePreviously"};
  std::uint64_t id = nextId++;
  s.phoneOut.push_back(R"({"type":"command","id":)" + std::to_string(id) + R"(,"name":")" +
                       names[id % 2] + "\"}");
  auto now = Clock::now();
  s.toPresenter.push_back(now);
  s.toAcknowledge.emplace_back(id, now);
  ++run.sent;
  if (!s.writing) asio::co_spawn(s.phone.get_executor(), writePhone(s), asio::detached);
}

void printList(const char* name, std::vector<std::uint32_t>& values) {
  std::printf(",\"%s\":[", name);
  for (std::size_t i = 0; i < values.size(); ++i) std::printf(i ? ",%u" : "%u", values[i]);
  std::printf("]");
}

asio::awaitable<void> runAt(double rate, double seconds, bool sampling) {
  run = Run{};
  run.sampling = sampling;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t issued = 0;
  std::size_t turn = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    auto due = static_cast<std::uint64_t>(rate * std::chrono::duration<double>(now - start).count());
    for (; issued < due && !sessions.empty(); ++issued) send(*sessions[turn++ % sessions.size()]);
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(noThrow);
  }
  auto sendingEnded = Clock::now();
  auto waitUntil = sendingEnded + std::chrono::seconds(3);
  while (run.acked + run.rejected < run.sent && Clock::now() < waitUntil) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(noThrow);
  }
  std::size_t open = 0;
  for (auto& s : sessions) open += s->open;
  std::printf("{\"sent\":%llu,\"relayed\":%llu,\"acked\":%llu,\"rejected\":%llu,\"skipped\":%llu,"
              "\"open\":%zu,\"seconds\":%.3f",
              (unsigned long long)run.sent, (unsigned long long)run.relayed,
              (unsigned long long)run.acked, (unsigned long long)run.rejected,
              (unsigned long long)run.skipped, open,
              std::chrono::duration<double>(sendingEnded - start).count());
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
    s->toPresenter.clear();
    s->toAcknowledge.clear();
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
      co_await runAt(a, b, c != 0);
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
  asio::io_context ioc(1);
  asio::posix::stream_descriptor in(ioc, ::dup(0));
  asio::co_spawn(ioc, commands(in), asio::detached);
  ioc.run();
}
