#include "ws_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "event_log.h"
#include "refusal_log.h"
#include "token.h"
#include "ws_frame.h"
#include "ws_transport.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

namespace {

// The executor of the io_context that `socket` belongs to: the thread that
// serves the connection.
asio::io_context::executor_type ownExecutor(asio::ip::tcp::socket& socket) {
  auto& context = asio::query(socket.get_executor(), asio::execution::context);
  return static_cast<asio::io_context&>(context).get_executor();
}

// One WebSocket, the presenter's or a phone's. Messages it is asked to send
// are written one after another in the order given; a close goes out after
// everything queued before it.
//
// Beast does the opening handshake; the frames after it are read and
// written here (ws_frame.h). The connection ends in one of two ways: the
// closing handshake (both close frames, then TCP closed by the service
// first), or cut at once when the peer vanished, timed out or reads too
// slowly.
template <class Stream>
class WsConnection final : public Peer,
                           public Writer,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, ConnectionContext& server, Role role, std::string token,
               std::string address, ConnectionSlot slot)
      : transport_(std::move(stream)),
        server_(server),
        role_(role),
        token_(std::move(token)),
        hash_(tokenHash(token_)),
        address_(std::move(address)),
        slot_(std::move(slot)),
        executor_(ownExecutor(transport_.socket())),
        timer_(transport_.socket().get_executor()),
        helloTimer_(transport_.socket().get_executor()),
        probeTimer_(transport_.socket().get_executor()),
        reader_(ws::Role::client,
                role == Role::phone ? server.config.phoneMessageLimit : presenterMessageLimit) {
    ++server_.webSockets;
  }
  ~WsConnection() override { --server_.webSockets; }

  void accept(Request req, std::string early) {
    const ServerConfig& config = server_.config;
    auto& stream = transport_.handshakeStream();
    beast::get_lowest_layer(stream).expires_never();  // the connection keeps its own time
    // The kernel's buffer for what is sent is a queue too, and it grows to
    // megabytes for a peer that does not read: it gets the same bound as the
    // service's own queue.
    error_code ignored;
    transport_.socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(std::min<std::size_t>(
            config.sendQueueLimit, std::numeric_limits<int>::max()))),
        ignored);
    // Each message is one small write, and nothing is gained by holding it
    // back until the last one is acknowledged.
    transport_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    // Frames the client sent without waiting for the handshake's answer are
    // read once it is done.
    early_ = std::move(early);
    handshake_ = std::make_unique<websocket::stream<Stream&>>(stream);
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(
        beast::role_type::server);
    timeout.handshake_timeout = config.handshakeTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    handshake_->set_option(timeout);
    handshake_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "clicker-service"); }));
    handshake_->async_accept(req, [self = this->shared_from_this()](error_code ec) {
      self->onAccept(ec);
    });
  }

  // Called by the hub, from any I/O thread: done here on the connection's
  // own thread, or handed to it (see Handed).
  void send(std::string text, std::function<void(bool)> written) override {
    if (doneHere()) return sendHere(std::move(text), std::move(written));
    hand({std::move(text), std::move(written), 0});
  }

  void close(std::uint16_t code, std::string reason) override {
    if (doneHere()) return closeHere(code, std::move(reason));
    hand({std::move(reason), {}, code});
  }

  void deliver(std::string command, std::function<void(Delivery)> told) override {
    if (doneHere()) return deliverHere(std::move(command), std::move(told));
    hand({std::move(command), {}, 0, std::move(told)});
  }

  void startWriting() override { pump(); }

 private:
  // A send or close called from another thread, waiting for this
  // connection's own. They are taken in the order they came, and one that
  // comes on the own thread while others wait goes behind them: the peer
  // gets messages in the order the hub sent them.
  struct Handed {
    std::string text;  // the message, or the close's reason
    std::function<void(bool)> written;
    std::uint16_t closeCode;  // 0 for a message
    std::function<void(Delivery)> told{};  // set for a command given to a presenter
  };

  bool doneHere() {
    if (!executor_.running_in_this_thread()) return false;
    std::lock_guard lock(handedMutex_);
    return handed_.empty();
  }

  void hand(Handed call) {
    std::lock_guard lock(handedMutex_);
    handed_.push_back(std::move(call));
    if (handed_.size() > 1) return;  // taken along with the first
    asio::post(executor_, [self = this->shared_from_this()] { self->takeHanded(); });
  }

  void takeHanded() {
    std::list<Handed> calls;
    {
      std::lock_guard lock(handedMutex_);
      calls.swap(handed_);
    }
    for (Handed& call : calls) {
      if (call.told) {
        deliverHere(std::move(call.text), std::move(call.told));
      } else if (call.closeCode == 0) {
        sendHere(std::move(call.text), std::move(call.written));
      } else {
        closeHere(call.closeCode, std::move(call.text));
      }
    }
  }

  // `trailer`: a control frame written in the same write, right behind
  // the message (the ping that proves a presenter took a command).
  void sendHere(std::string text, std::function<void(bool)> written, std::string trailer = {}) {
    if (!closeQueued_ && !cut_ && queuedBytes_ + text.size() > server_.config.sendQueueLimit) {
      dropSlowPeer();
    }
    if (finished_ || closeQueued_ || cut_) {
      if (written) {
        asio::post(transport_.socket().get_executor(), [w = std::move(written)] { w(false); });
      }
      return;
    }
    queuedBytes_ += text.size();
    std::string header = ws::frameHeader(ws::Role::server, ws::Opcode::text, text.size());
    queue_.push_back({std::move(header), std::move(text), std::move(written), false, false,
                      std::move(trailer)});
    WriteLater::start(this->shared_from_this());
  }

  void closeHere(std::uint16_t code, std::string reason) {
    if (finished_ || closeQueued_ || cut_) return;
    queueClose(ws::closeFrame(ws::Role::server, code, reason));
  }

  // The presenter sends no data messages (only pongs and its close), and
  // what it might send is ignored: a small bound keeps it from costing more.
  static constexpr std::size_t presenterMessageLimit = 256;

  struct Outgoing {
    std::string header;  // the frame's header, or a whole control frame
    std::string text;    // a message's payload
    std::function<void(bool)> written;
    bool close;
    bool pong = false;
    std::string trailer{};  // a control frame that goes out with the message
  };

  // A ping to a presenter, awaiting its pong.
  struct Probe {
    std::uint64_t serial;  // the ping's payload
    asio::steady_timer::time_point sent;
    std::function<void(Delivery)> told;  // the command's, or empty for a ping while idle
    bool written = false;                // the command has been written whole
    bool toldUnconfirmed = false;
  };

  // What the one timer counts, so that a wait it was re-armed from is not
  // taken for the current one.
  enum class Timing { none, pings, closing, shutdown };

  void onAccept(error_code ec) {
    handshake_.reset();
    if (ec) {
      if (ec == beast::error::timeout) server_.metrics.refused(Refusal::timeout);
      logEvent("websocket_handshake_failed", {{"role", roleName(role_)},
                                              {"session", hash_},
                                              {"peer", address_},
                                              {"error", ec.message()}});
      finish();
      return;
    }
    transport_.opened();
    opened_ = true;
    if (role_ == Role::presenter) {
      withSessions(server_, [this](auto& sessions) { sessions.presenterJoined(token_, this); });
    } else {
      logEvent("phone_connected", {{"session", hash_}, {"peer", address_}});
      helloTimer_.expires_after(server_.config.helloTimeout);
      helloTimer_.async_wait([weak = this->weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->heard_ || self->finished_) return;
        self->server_.refusals.refuse(Refusal::timeout, "phone_refused",
               {{"reason", "no_hello"}, {"session", self->hash_}});
        self->close(static_cast<std::uint16_t>(websocket::close_code::policy_error), "no hello");
      });
    }
    if (!closeQueued_) ping();  // else the close's time runs already
    if (role_ == Role::presenter) {
      lastProbe_ = asio::steady_timer::clock_type::now();
      probeLater();
    }
    pump();
    onBytes(error_code(), std::exchange(early_, std::string()));
  }

  void read() {
    transport_.readSome([self = this->shared_from_this()](error_code ec, std::string_view bytes) {
      self->onBytes(ec, bytes);
    });
  }

  void onBytes(error_code ec, std::string_view bytes) {
    if (cut_) return;
    if (ec) return cut();  // gone without a close frame
    heardSincePing_ = true;
    reader_.append(bytes);
    readFrames();
  }

  // Takes the frames that have come, then reads on, unless the connection is
  // over or going. After each message the rest wait their turn behind what
  // it caused (its relaying written, its answer sent), so that a burst of
  // messages is answered in order, as one read a message would be.
  void readFrames() {
    for (;;) {
      auto next = reader_.next();
      if (std::holds_alternative<ws::NeedMore>(next)) break;
      if (auto* fault = std::get_if<ws::Fault>(&next)) return onFault(*fault);
      ws::Frame& frame = std::get<ws::Frame>(next);
      switch (frame.opcode) {
        case ws::Opcode::close:
          return onPeerClose(frame.payload);
        case ws::Opcode::ping:
          answerPing(frame.payload);
          continue;
        case ws::Opcode::pong:
          onPong(frame.payload);
          continue;
        default:
          onMessage(std::move(frame.payload));
          if (cut_) return;
          return asio::post(transport_.socket().get_executor(),
                            [self = this->shared_from_this()] {
                              if (!self->cut_) self->readFrames();
                            });
      }
    }
    read();
  }

  void onMessage(std::string text) {
    // The presenter sends no messages; whatever it sends is not looked at,
    // nor what a phone sends once it is being closed.
    if (role_ != Role::phone || closeQueued_ || finished_) return;
    heard_ = true;
    helloTimer_.cancel();
    withSessions(server_, [this, &text](auto& sessions) {
      sessions.phoneMessage(token_, this->shared_from_this(), text);
    });
  }

  // The peer closes: the service forgets it at once, answers with the same
  // code (unless its own close is already on its way) and then ends TCP.
  void onPeerClose(std::string_view payload) {
    closeReceived_ = true;
    finish();
    if (closeSent_) return shutdown();
    if (!closeQueued_) {
      std::uint16_t code = ws::closeCode(payload);
      queueClose(code == ws::kNoCode ? ws::frame(ws::Role::server, ws::Opcode::close, {})
                                     : ws::closeFrame(ws::Role::server, code, {}));
    }
  }

  // The peer broke the protocol: it is closed with the fault's code, and
  // nothing more it sends is read.
  void onFault(const ws::Fault& fault) {
    if (fault.code == ws::kTooBig) {
      server_.refusals.refuse(Refusal::messageTooBig, "websocket_closed",
             {{"role", roleName(role_)}, {"reason", "message_too_big"}, {"session", hash_}});
    }
    failed_ = true;
    finish();
    if (closeSent_) return shutdown();
    if (!closeQueued_) queueClose(ws::closeFrame(ws::Role::server, fault.code, fault.reason));
  }

  // The close goes out after what is queued; the closing handshake, from
  // now to the peer's answer, gets the opening handshake's time.
  void queueClose(std::string frame) {
    closeQueued_ = true;
    helloTimer_.cancel();
    queue_.push_back({std::move(frame), {}, {}, true});
    cutAfterHandshakeTime(Timing::closing);
    pump();
  }

  // A ping or a pong: dropped once a close is on its way, after which
  // nothing may follow it.
  void sendControl(std::string frame, bool pong = false) {
    if (closeQueued_ || cut_) return;
    queue_.push_back({std::move(frame), {}, {}, false, pong});
    pump();
  }

  // Only the latest ping is answered while a pong still waits its turn, so
  // that a peer that pings and does not read fills no queue here.
  void answerPing(std::string_view payload) {
    std::string pong = ws::frame(ws::Role::server, ws::Opcode::pong, payload);
    bool waiting = !queue_.empty() && queue_.back().pong && !(writing_ && queue_.size() == 1);
    if (waiting) {
      queue_.back().header = std::move(pong);
    } else {
      sendControl(std::move(pong), true);
    }
  }

  // Pings the peer every ping interval; one that sent nothing at all since
  // the last ping is taken for gone.
  void ping() {
    timing_ = Timing::pings;
    timer_.expires_after(server_.config.pingInterval);
    timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->timing_ != Timing::pings || self->cut_) return;
      if (!self->heardSincePing_) {
        logEvent("websocket_closed",
                 {{"role", roleName(self->role_)}, {"reason", "timeout"}, {"session", self->hash_}});
        return self->cut();
      }
      self->heardSincePing_ = false;
      self->sendControl(ws::frame(ws::Role::server, ws::Opcode::ping, {}));
      self->ping();
    });
  }

  // --- A presenter's proof of delivery (peer.h) ---

  void deliverHere(std::string command, std::function<void(Delivery)> told) {
    auto later = [this](std::function<void(Delivery)> t, Delivery d) {
      asio::post(transport_.socket().get_executor(), [t = std::move(t), d] { t(d); });
    };
    if (finished_ || closeQueued_ || cut_) return later(std::move(told), Delivery::undelivered);
    // Written to a PC that does not answer, it would be pressed whenever
    // the PC's network comes back: the slides would jump.
    if (!answering_) return later(std::move(told), Delivery::stalled);
    for (const Probe& probe : probes_) {
      if (probe.told) return later(std::move(told), Delivery::busy);
    }
    std::uint64_t serial = ++probeSerial_;
    probes_.push_back({serial, asio::steady_timer::clock_type::now(), std::move(told)});
    // The ping goes out with the command, in one write: one system call
    // for both.
    sendHere(std::move(command),
             [weak = this->weak_from_this(), serial](bool written) {
               if (auto self = weak.lock()) self->commandWritten(serial, written);
             },
             ws::frame(ws::Role::server, ws::Opcode::ping, std::to_string(serial)));
    lastProbe_ = asio::steady_timer::clock_type::now();
    probeLater();
  }

  void commandWritten(std::uint64_t serial, bool written) {
    auto it = std::find_if(probes_.begin(), probes_.end(),
                           [serial](const Probe& p) { return p.serial == serial; });
    if (it == probes_.end()) return;  // proved already
    if (!written) {
      Probe probe = std::move(*it);
      probes_.erase(it);
      return tell(probe, Delivery::undelivered);
    }
    it->written = true;
    if (finished_) {
      // It went out as the connection ended: nothing will prove it now.
      Probe probe = std::move(*it);
      probes_.erase(it);
      if (!probe.toldUnconfirmed) tell(probe, Delivery::unconfirmed);
    }
  }

  // The probe's own handler is called, not a copy: it may be called twice
  // (unconfirmed, then taken) and keeps what it told.
  void tell(Probe& probe, Delivery d) {
    if (d == Delivery::unconfirmed) probe.toldUnconfirmed = true;
    probe.told(d);
  }

  // A pong answers the ping of its payload and every one before it (a peer
  // may answer only the latest of several pings).
  void onPong(std::string_view payload) {
    if (role_ != Role::presenter || finished_) return;
    std::uint64_t serial = 0;
    auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), serial);
    if (ec != std::errc() || end != payload.data() + payload.size()) return;
    bool answered = false;
    while (!probes_.empty() && probes_.front().serial <= serial) {
      Probe probe = std::move(probes_.front());
      probes_.pop_front();
      answered = true;
      // Its command was written before its ping, so before this pong.
      if (probe.told) tell(probe, Delivery::taken);
    }
    if (!answered) return;
    lastProbe_ = asio::steady_timer::clock_type::now();
    if (!answering_) setAnswering(true);
    probeLater();
  }

  void setAnswering(bool answering) {
    answering_ = answering;
    withSessions(server_, [this, answering](auto& sessions) {
      sessions.presenterAnswering(token_, this, answering);
    });
  }

  // Arms the timer for what comes next: the answer awaited from the oldest
  // unanswered ping (and the command it proves), or the next ping while
  // idle; a PC that does not answer gets no more pings until it does.
  void probeLater() {
    if (finished_ || closeQueued_ || cut_) return;
    const ServerConfig& config = server_.config;
    asio::steady_timer::time_point due;
    if (probes_.empty()) {
      due = lastProbe_ + config.presenterPingInterval;
    } else {
      const Probe* awaited = answering_ ? &probes_.front() : nullptr;
      for (const Probe& probe : probes_) {
        if (probe.told && !probe.toldUnconfirmed && (!awaited || probe.sent < awaited->sent)) {
          awaited = &probe;
        }
      }
      if (!awaited) return;  // until the PC answers
      due = awaited->sent + config.presenterAnswerTimeout;
    }
    probeTimer_.expires_at(due);
    probeTimer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->onProbeTimer();
    });
  }

  void onProbeTimer() {
    if (finished_ || closeQueued_ || cut_) return;
    auto now = asio::steady_timer::clock_type::now();
    if (probes_.empty()) {
      std::uint64_t serial = ++probeSerial_;
      probes_.push_back({serial, now, {}});
      lastProbe_ = now;
      sendControl(ws::frame(ws::Role::server, ws::Opcode::ping, std::to_string(serial)));
      return probeLater();
    }
    auto timeout = server_.config.presenterAnswerTimeout;
    if (answering_ && now - probes_.front().sent >= timeout) setAnswering(false);
    for (Probe& probe : probes_) {
      if (probe.told && !probe.toldUnconfirmed && now - probe.sent >= timeout) {
        tell(probe, Delivery::unconfirmed);
      }
    }
    probeLater();
  }

  // Cuts the connection when `timing` is still what the timer counts after
  // the handshake's time: the closing handshake and the shutdown get no
  // longer than the opening one.
  void cutAfterHandshakeTime(Timing timing) {
    timing_ = timing;
    timer_.expires_after(server_.config.handshakeTimeout);
    timer_.async_wait([self = this->shared_from_this(), timing](error_code ec) {
      if (ec || self->timing_ != timing) return;
      self->cut();
    });
  }

  // A peer that reads too slowly for what it is sent (or not at all) is cut
  // off rather than have its messages pile up here. A close frame would wait
  // behind them, so the connection is dropped; what is pending on it then
  // fails, and that ends it. (Not ended here: the hub is sending to it.)
  void dropSlowPeer() {
    closeQueued_ = true;
    server_.refusals.refuse(Refusal::slowPeer, "websocket_closed",
                            {{"role", roleName(role_)}, {"reason", "send_queue_full"},
                             {"session", hash_}, {"peer", address_}});
    transport_.cut();
  }

  void pump() {
    if (writing_ || queue_.empty() || !opened_ || cut_) return;
    writing_ = true;
    Outgoing& out = queue_.front();
    std::array<asio::const_buffer, 3> buffers{asio::buffer(out.header), asio::buffer(out.text),
                                              asio::buffer(out.trailer)};
    transport_.write(buffers, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(error_code ec) {
    writing_ = false;
    Outgoing out = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= out.text.size();
    if (!ec && !out.text.empty()) ++messagesWritten_;  // control frames have no text
    if (out.written) out.written(!ec);
    if (std::exchange(presenterLeftWaits_, false)) logPresenterLeft();
    if (ec) return cut();
    if (out.close) {
      closeSent_ = true;
      // The peer's close has come, or will not be read: the end. Otherwise
      // its answer is awaited, reading on meanwhile.
      if (closeReceived_ || failed_) return shutdown();
      return;
    }
    pump();
  }

  // Both close frames have passed (or the peer failed): TCP (and TLS) are
  // ended, the service's side first.
  void shutdown() {
    if (shuttingDown_ || cut_) return;
    shuttingDown_ = true;
    finish();
    cutAfterHandshakeTime(Timing::shutdown);
    transport_.shutdown([self = this->shared_from_this()] { self->cut(); });
  }

  void cut() {
    if (cut_) return;
    cut_ = true;
    timing_ = Timing::none;
    timer_.cancel();
    helloTimer_.cancel();
    probeTimer_.cancel();
    transport_.cut();
    finish();
  }

  // The connection is over for the service: what was queued is reported as
  // not written and the hub forgets this peer. A close frame still goes out.
  void finish() {
    if (finished_) return;
    finished_ = true;
    helloTimer_.cancel();
    std::list<Outgoing> dropped;
    for (auto it = queue_.begin(); it != queue_.end();) {
      bool inFlight = writing_ && it == queue_.begin();
      auto next = std::next(it);
      if (!inFlight && !it->close) {
        queuedBytes_ -= it->text.size();
        dropped.splice(dropped.end(), queue_, it);
      }
      it = next;
    }
    for (auto& out : dropped) {
      if (out.written) out.written(false);
    }
    // Commands written whole and not proved may or may not have been
    // pressed; one still being written is settled by its write.
    probeTimer_.cancel();
    for (Probe& probe : probes_) {
      if (probe.told && probe.written && !probe.toldUnconfirmed) tell(probe, Delivery::unconfirmed);
    }
    probes_.remove_if([](const Probe& p) { return p.written || !p.told; });
    if (role_ == Role::presenter && opened_) {
      // The command being written, if any, counts once it is.
      if (writing_ && !queue_.front().text.empty()) {
        presenterLeftWaits_ = true;
      } else {
        logPresenterLeft();
      }
    }
    withSessions(server_, [this](auto& sessions) {
      if (role_ == Role::presenter) {
        sessions.presenterLeft(token_, this);
      } else {
        sessions.phoneLeft(token_, this);
      }
    });
  }

  // One line per presenter rather than one per command: at scale a line
  // per command would drown the lines that matter (and a journal's rate
  // limit would drop them). /metrics counts every command.
  void logPresenterLeft() {
    logEvent("presenter_left",
             {{"session", hash_}, {"commands", std::to_string(messagesWritten_)}});
  }

  WsTransport<Stream> transport_;
  ConnectionContext& server_;
  Role role_;
  std::string token_;
  std::string hash_;
  std::string address_;
  ConnectionSlot slot_;
  asio::io_context::executor_type executor_;  // of the connection's own thread
  std::mutex handedMutex_;
  std::list<Handed> handed_;
  asio::steady_timer timer_;  // pings, then the closing handshake and the shutdown
  asio::steady_timer helloTimer_;
  asio::steady_timer probeTimer_;  // a presenter's pings: the next one, or the answer awaited
  ws::FrameReader reader_;
  // Beast's stream for the opening handshake only; over the same transport.
  std::unique_ptr<websocket::stream<Stream&>> handshake_;
  std::string early_;  // bytes that came with the upgrade request
  // A list, not a deque: an empty deque already holds a 512-byte block, and
  // almost every connection's queue is empty almost all the time.
  std::list<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;  // of the messages in queue_
  std::uint64_t messagesWritten_ = 0;  // for a presenter: the commands relayed to it
  bool presenterLeftWaits_ = false;    // its line waits for the write in flight
  Timing timing_ = Timing::none;
  bool opened_ = false;          // the handshake is done
  bool writing_ = false;         // the front of queue_ is being written
  bool heardSincePing_ = false;  // anything came since the last ping
  bool heard_ = false;           // the phone sent a message
  std::list<Probe> probes_;  // a presenter's pings not yet answered, oldest first
  std::uint64_t probeSerial_ = 0;
  asio::steady_timer::time_point lastProbe_{};  // when the last ping was sent or answered
  bool answering_ = true;  // the presenter's PC answered its pings in time
  bool closeQueued_ = false;     // nothing more is sent but what is queued
  bool closeSent_ = false;
  bool closeReceived_ = false;
  bool failed_ = false;        // the peer broke the protocol: nothing more is read
  bool shuttingDown_ = false;
  bool cut_ = false;
  bool finished_ = false;  // the hub knows the peer is gone
};

template <class Stream>
void start(Stream&& stream, ConnectionContext& server, Upgrade upgrade, std::string address,
           Request req, std::string early, ConnectionSlot slot) {
  auto executor = stream.get_executor();
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream), server, upgrade.role,
                                                     upgrade.token, std::move(address),
                                                     std::move(slot));
  if (upgrade.role == Role::presenter) {
    withSessions(server, [&](auto& sessions) { sessions.presenterJoining(upgrade.token, conn); });
  }
  // The connection is served by its stream's thread from here on, which may
  // not be this one (http_session.cpp moves WebSockets to their session's).
  asio::dispatch(executor, [conn, req = std::move(req), early = std::move(early)]() mutable {
    conn->accept(std::move(req), std::move(early));
  });
}

}  // namespace

void acceptWebSocket(PlainStream&& stream, ConnectionContext& server, Upgrade upgrade,
                     std::string address, Request req, std::string early,
                     ConnectionSlot slot) {
  start(std::move(stream), server, std::move(upgrade), std::move(address), std::move(req),
        std::move(early), std::move(slot));
}

void acceptWebSocket(TlsStream&& stream, ConnectionContext& server, Upgrade upgrade,
                     std::string address, Request req, std::string early,
                     ConnectionSlot slot) {
  start(std::move(stream), server, std::move(upgrade), std::move(address), std::move(req),
        std::move(early), std::move(slot));
}
