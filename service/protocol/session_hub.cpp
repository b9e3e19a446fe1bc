#include "session_hub.h"


#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "delivery_report.h"
#include "event_log.h"
#include "token.h"

namespace asio = boost::asio;
using json = nlohmann::json;
namespace wire = phone_wire;

namespace {

// The JSON object in `text` (a message between instances), or a discarded
// value when it is not one.
json parseObject(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return json(json::value_t::discarded);
  return j;
}

std::optional<std::string> stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Wraps a handler so that it does nothing once the hub is gone.
template <class F>
auto guarded(const std::shared_ptr<bool>& alive, F f) {
  return [alive = std::weak_ptr<bool>(alive), f = std::move(f)](auto... args) mutable {
    if (alive.lock()) f(std::move(args)...);
  };
}


// Outcomes as the instances tell each other.
std::string_view deliveryName(Delivery d) {
  switch (d) {
    case Delivery::taken: return "taken";
    case Delivery::unconfirmed: return "unconfirmed";
    case Delivery::undelivered: return "undelivered";
    case Delivery::busy: return "busy";
    case Delivery::stalled: return "stalled";
  }
  return "undelivered";
}

std::optional<Delivery> deliveryNamed(std::string_view name) {
  for (Delivery d : {Delivery::taken, Delivery::unconfirmed, Delivery::undelivered, Delivery::busy,
                     Delivery::stalled}) {
    if (deliveryName(d) == name) return d;
  }
  return std::nullopt;
}

}  // namespace

SessionHub::SessionHub(asio::io_context& ioc, SessionHubConfig config, SessionStore& store,
                       Broker& bus, RefusalLog& refusals)
    : ioc_(ioc),
      config_(std::move(config)),
      store_(store),
      bus_(bus),
      refusals_(refusals),
      metrics_(refusals.metrics()),
      phoneLimits_{.commandsPerSecond = config_.limits.commandsPerSecond,
                   .floodLimit = config_.phoneFloodLimit,
                   .lateCommandLimit = config_.lateCommandLimit},
      clock_(config_.clock ? *config_.clock : steadyClock_),
      checkTimer_(ioc) {}

SessionHub::~SessionHub() { *alive_ = false; }

std::int64_t SessionHub::millisecondsNow() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

void SessionHub::start() {
  store_.onReadyChange([this](bool up) {
    if (up) commandsBack();
  });
  bus_.onReadyChange([this](bool up) {
    if (up) checkPhones();
  });
  checkLater();
}

Refusal SessionHub::unavailable(const char* event, const Error& e, LogField field) {
  ++storeErrors_;
  refusals_.refuse(Refusal::storeUnavailable, event, {{"reason", "redis_unavailable"}, field, {"error", e.message()}});
  return Refusal::storeUnavailable;
}

void SessionHub::openSession(const std::string& address, std::function<void(Opened)> done) {
  auto token = randomToken();
  if (!token) {
    refusals_.refuse(Refusal::internalError, "token_refused", {{"reason", "random_source"}, {"error", token.error().message()}});
    return asio::post(ioc_, [done] { done(std::unexpected(Refusal::internalError)); });
  }
  store_.open(address, addressGroup(address), *token,
              [this, address, token = *token, done](const Result<SessionStore::Open>& r) {
                if (!r) {
                  return done(std::unexpected(
                      unavailable("token_refused", r.error(), {"peer", address})));
                }
                if (*r == SessionStore::Open::rateLimited) {
                  refusals_.refuse(Refusal::tokenRateLimited, "token_refused",
                                   {{"reason", "rate_limited"}, {"peer", address}});
                  return done(std::unexpected(Refusal::tokenRateLimited));
                }
                if (*r == SessionStore::Open::waitingCap) {
                  refusals_.refuse(Refusal::waitingCap, "token_refused",
                                   {{"reason", "waiting_cap"}, {"peer", address}});
                  return done(std::unexpected(Refusal::waitingCap));
                }
                if (*r == SessionStore::Open::sessionCap) {
                  refusals_.refuse(Refusal::sessionCap, "token_refused",
                                   {{"reason", "session_cap"}, {"peer", address}});
                  return done(std::unexpected(Refusal::sessionCap));
                }
                logEvent("session_opened", {{"session", tokenHash(token)}, {"peer", address}});
                metrics_.tokenIssued();
                done(token);
              });
}

void SessionHub::reservePresenter(std::string_view tokenView,
                                std::function<void(std::optional<Refusal>)> done) {
  std::string token(tokenView);
  std::string sid = sessionId(token);
  std::string hash = token.empty() ? "-" : tokenHash(token);
  if (stopping_) {
    refusals_.refuse(Refusal::serviceStopping, "presenter_refused", {{"reason", "service_stopping"}, {"session", hash}});
    return asio::post(ioc_, [done] { done(Refusal::serviceStopping); });
  }
  if (presenters_.size() >= config_.maxSessions) {
    refusals_.refuse(Refusal::sessionCap, "presenter_refused", {{"reason", "session_cap"}, {"session", hash}});
    return asio::post(ioc_, [done] { done(Refusal::sessionCap); });
  }
  if (presenters_.contains(sid)) {
    refusals_.refuse(Refusal::presenterTaken, "presenter_refused", {{"reason", "presenter_taken"}, {"session", hash}});
    return asio::post(ioc_, [done] { done(Refusal::presenterTaken); });
  }
  // This join takes the place again (the store lets it), whatever an
  // earlier one left behind.
  giveBacks_.erase(sid);
  presenters_[sid] = Presenter{token, nullptr, false, false};
  store_.joinPresenter(
      token, [this, sid, token, hash, done](Result<SessionStore::Join> r) {
        std::optional<Refusal> refusal;
        if (!r) {
          refusal = unavailable("presenter_refused", r.error(), {"session", hash});
          // Redis may have given the place all the same.
          giveBack(sid, token);
        } else if (stopping_) {
          refusals_.refuse(Refusal::serviceStopping, "presenter_refused", {{"reason", "service_stopping"}, {"session", hash}});
          refusal = Refusal::serviceStopping;
          if (*r == SessionStore::Join::joined) giveBack(sid, token);
        } else if (*r == SessionStore::Join::badToken) {
          refusals_.refuse(Refusal::badToken, "presenter_refused", {{"reason", "bad_token"}, {"session", hash}});
          refusal = Refusal::badToken;
        } else if (*r == SessionStore::Join::taken) {
          refusals_.refuse(Refusal::presenterTaken, "presenter_refused", {{"reason", "presenter_taken"}, {"session", hash}});
          refusal = Refusal::presenterTaken;
        }
        if (refusal) {
          auto it = presenters_.find(sid);
          if (it != presenters_.end() && !it->second.peer) presenters_.erase(it);
        }
        done(refusal);
      });
}

void SessionHub::presenterJoining(std::string_view token, std::shared_ptr<Peer> presenter) {
  auto it = presenters_.find(sessionId(token));
  if (it != presenters_.end() && !it->second.peer) {
    it->second.peer = std::move(presenter);
    return;
  }
  // Its place went while it was held, as every one does when the service
  // stops.
  if (stopping_) return presenter->close(phone_close::goingAway, "service stopping");
  presenter->close(1000, "session ended");
}

void SessionHub::presenterJoined(std::string_view token, const Peer* presenter) {
  std::string sid = sessionId(token);
  auto it = presenters_.find(sid);
  if (it == presenters_.end() || it->second.peer.get() != presenter) return;
  it->second.open = true;
  std::string hash = tokenHash(token);
  logEvent("presenter_connected", {{"session", hash}});
  announce(sid);
}

// Tells Redis the presenter's handshake is done; when the answer is lost,
// the next check tells it again.
void SessionHub::announce(const std::string& sid) {
  auto it = presenters_.find(sid);
  if (it == presenters_.end()) return;
  store_.presenterOpened(it->second.token,
                         [this, sid, peer = it->second.peer.get()](const Result<bool>& r) {
                           auto it = presenters_.find(sid);
                           if (it == presenters_.end() || it->second.peer.get() != peer) return;
                           if (!r) {
                             ++storeErrors_;
                           } else if (*r) {
                             it->second.announced = true;
                           } else {
                             losePlace(sid);  // the session ended meanwhile
                           }
                         });
}

void SessionHub::losePlace(const std::string& sid) {
  auto it = presenters_.find(sid);
  if (it == presenters_.end()) return;
  ++placesLost_;
  logEvent("presenter_closed", {{"reason", "place_lost"}, {"session", tokenHash(it->second.token)}});
  auto peer = it->second.peer;
  presenters_.erase(it);
  if (peer) peer->close(1000, "session ended");
}

// A place this instance may hold in Redis for a presenter that is not here:
// given back until Redis answers, unless a presenter joins here again.
void SessionHub::giveBack(const std::string& sid, const std::string& token) {
  giveBacks_[sid] = GiveBack{token, nextKey_++};
  sendGiveBack(sid);
}

void SessionHub::sendGiveBack(const std::string& sid) {
  auto it = giveBacks_.find(sid);
  if (it == giveBacks_.end()) return;
  store_.presenterLeft(it->second.token, [this, sid, serial = it->second.serial](Result<bool> r) {
    if (!r) {
      ++storeErrors_;  // sent again at the next check
      return;
    }
    auto it = giveBacks_.find(sid);
    if (it != giveBacks_.end() && it->second.serial == serial) giveBacks_.erase(it);
  });
}

// Undoes a claim made with a secret its phone never got, until Redis answers.
void SessionHub::forgetClaim(const std::string& token, const std::string& fresh) {
  std::uint64_t serial = nextKey_++;
  claimsToForget_[serial] = {token, fresh};
  sendForgetClaim(serial);
}

// A phone that goes while its hello's answer is lost (and the hello is not
// in flight again: its answer sees to it) may hold a claim in Redis whose
// secret it never got: undone, or no phone could control the session.
void SessionHub::forgetLostHello(const Phone& p) {
  if (p.epoch == 0 && p.helloUntil && !p.helloInFlight) forgetClaim(p.token, p.fresh);
}

void SessionHub::sendForgetClaim(std::uint64_t serial) {
  auto it = claimsToForget_.find(serial);
  if (it == claimsToForget_.end()) return;
  store_.forgetClaim(it->second.first, it->second.second, [this, serial](Result<bool> r) {
    if (!r) {
      ++storeErrors_;  // sent again at the next check
      return;
    }
    claimsToForget_.erase(serial);
  });
}

void SessionHub::presenterLeft(std::string_view tokenView, const Peer* presenter) {
  std::string token(tokenView);
  std::string sid = sessionId(token);
  auto it = presenters_.find(sid);
  if (it == presenters_.end() || it->second.peer.get() != presenter) return;
  bool wasOpen = it->second.open;
  presenters_.erase(it);
  std::string hash = tokenHash(token);
  if (!wasOpen) logEvent("presenter_handshake_failed", {{"session", hash}});
  store_.presenterLeft(token, [this, sid, token, hash, wasOpen](Result<bool> r) {
                         if (!r) {
                           // Given back at the next checks, unless a presenter joined here again.
                           ++storeErrors_;
                           if (!presenters_.contains(sid)) giveBack(sid, token);
                           return;
                         }
                         if (*r && wasOpen) {
                           logEvent("session_ended", {{"session", hash}, {"reason", "presenter-gone"}});
                         }
                       });
  // The phone's instance is told through the bus; a phone here learns it the same way.
}

void SessionHub::sessionLive(std::string_view tokenView,
                           std::function<void(std::expected<bool, Refusal>)> done) {
  std::string token(tokenView);
  store_.live(token, [this, token, done = std::move(done)](const Result<bool>& r) {
                if (!r) {
                  ++storeErrors_;
                  logEvent("session_lookup_failed",
                           {{"session", tokenHash(token)}, {"error", r.error().message()}});
                  return done(std::unexpected(Refusal::storeUnavailable));
                }
                done(*r);
              });
}

void SessionHub::phoneMessage(std::string_view tokenView, const std::shared_ptr<Peer>& phone,
                            std::string_view text) {
  std::string token(tokenView);
  if (stopping_) {
    phones_.erase(phone.get());
    // Its session ended with this process, as every one did.
    if (config_.sessionsEndWithProcess) return tellEnded(*phone, "service-stopped");
    refusals_.refuse(Refusal::serviceStopping, "phone_refused",
                     {{"reason", "service_stopping"}, {"session", tokenHash(token)}});
    phone->close(phone_close::goingAway, "service stopping");
    return;
  }
  auto [it, added] = phones_.try_emplace(
      phone.get(), Phone{.token = token,
                         .sid = sessionId(token),
                         .peer = phone,
                         .traffic = PhoneTraffic(phoneLimits_)});
  Phone& p = it->second;
  if (p.request != 0) return candidateMessage(p, text);
  if (p.epoch == 0 && p.helloSent) {
    // Held until the hello's answer, and bounded as a flood would be.
    if (p.waiting.size() >= config_.phoneFloodLimit) return closeFlooding(p);
    p.waiting.emplace_back(text);
    return;
  }
  if (p.epoch == 0) return hello(p, text);
  afterHello(p, text);
}

void SessionHub::afterHello(Phone& p, std::string_view text) {
  p.seen = clock_.now();
  PhoneStep step = p.traffic.next(text, p.seen, *p.peer, tokenHash(p.token), refusals_);
  using Kind = PhoneStep::Kind;
  if (step.kind == Kind::relay) return command(p, step.id, step.name);
  // Closed: gone from now on, for Redis as well.
  if (step.kind == Kind::closed) return phoneLeft(std::string(p.token), p.peer.get());
  if (step.kind != Kind::takeoverAnswer || !p.candidateWaits) return;
  // The asking phone is told by its instance (granted or denied); this one
  // by the "taken-over" event.
  p.candidateWaits = false;
  if (!step.allow) logEvent("takeover_denied", {{"session", tokenHash(p.token)}});
  store_.answerTakeover(p.token, p.epoch, step.allow, [this](const Result<long long>& r) {
    if (!r) ++storeErrors_;
  });
}

// A phone asking to take over may only ping, each ping answered with how
// long is left (or the takeover, once granted).
void SessionHub::candidateMessage(Phone& p, std::string_view text) {
  if (wire::parse(text).type != "ping") {
    refusals_.refuse(Refusal::badMessage, "phone_closed",
                     {{"reason", "bad_message"}, {"session", tokenHash(p.token)}});
    p.peer->close(phone_close::policy, "bad message");
    return phoneLeft(std::string(p.token), p.peer.get());
  }
  store_.takeoverCheck(p.token, p.request,
                       [this, weak = std::weak_ptr<Peer>(p.peer), request = p.request](
                           const Result<SessionStore::Takeover>& r) {
                         takeoverAnswered(weak, request, r, /*tell=*/true);
                       });
}

// Where the request `request` of the phone `weak` stands, as Redis answered.
void SessionHub::takeoverAnswered(const std::weak_ptr<Peer>& weak, long long request,
                                const Result<SessionStore::Takeover>& r, bool tell) {
  if (!r) {
    ++storeErrors_;  // asked again at its next ping or check
    return;
  }
  auto it = findPhone(weak);
  if (it == phones_.end() || it->second.request != request) return;
  Phone& p = it->second;
  using State = SessionStore::Takeover::State;
  switch (r->state) {
    case State::granted:
      return grantHere(p, r->number, r->presenter);
    case State::waiting:
      if (tell) p.peer->send(wire::takeoverWaiting(r->wait, r->asked));
      return;
    case State::ended:
      return endPhone(p, r->reason);
    case State::gone: {
      // Denied or outbid, as its event says too; or forgotten by a Redis
      // that restarted: the phone may ask again.
      auto peer = p.peer;
      phones_.erase(it);
      peer->send(wire::refusedClaimed());
      peer->close(phone_close::claimed, "takeover request ended");
      return;
    }
  }
}

// The takeover was granted to the phone `p` asking here: it claims the
// session as connection `epoch`, with the secret made for its hello.
void SessionHub::grantHere(Phone& p, long long epoch, bool presenter) {
  logEvent("takeover_granted", {{"session", tokenHash(p.token)}});
  p.request = 0;
  p.epoch = epoch;
  p.secret = p.fresh;
  p.presenterTold = presenter || p.presenterHeard;
  p.seen = clock_.now();
  p.traffic.welcomed(std::nullopt, p.seen);
  p.peer->send(wire::welcome(p.fresh, p.presenterTold));
}

// Another phone asks to take over from `p`, the claiming phone here: it is
// asked, and Redis told how long it has been away (the grace may be over).
void SessionHub::askController(Phone& p) {
  p.candidateWaits = true;
  p.peer->send(wire::takeoverRequest());
  store_.takeoverSeen(p.token, p.epoch,
                      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - p.seen),
                      [this](const Result<long long>& r) {
                        if (!r) ++storeErrors_;
                      });
}

// Every check interval, while a takeover waits: the claiming phone's
// instance says how long it has been away (a page pings only while
// visible), and the asking phone's instance looks whether the grace is
// over, as for a claiming phone that is not connected.
void SessionHub::checkTakeovers() {
  auto now = clock_.now();
  for (auto& [key, p] : phones_) {
    if (p.candidateWaits && p.epoch != 0) {
      store_.takeoverSeen(p.token, p.epoch,
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - p.seen),
                          [this](const Result<long long>& r) {
                            if (!r) ++storeErrors_;
                          });
    } else if (p.request != 0) {
      store_.takeoverCheck(p.token, p.request,
                           [this, weak = std::weak_ptr<Peer>(p.peer), request = p.request](
                               const Result<SessionStore::Takeover>& r) {
                             takeoverAnswered(weak, request, r, /*tell=*/false);
                           });
    }
  }
}

void SessionHub::closeFlooding(Phone& p) {
  refusals_.refuse(Refusal::commandRateLimited, "phone_closed",
                   {{"reason", "flooding"}, {"session", tokenHash(p.token)}});
  forgetLostHello(p);
  auto peer = p.peer;
  phones_.erase(peer.get());
  peer->close(phone_close::policy, "too many messages");
}

void SessionHub::hello(Phone& p, std::string_view text) {
  std::string hash = tokenHash(p.token);
  std::optional<wire::Message> msg = readHello(text, *p.peer, hash, refusals_);
  if (!msg) {
    phones_.erase(p.peer.get());
    return;
  }
  p.claim = msg->claim.value_or("");
  p.takeover = msg->takeover;
  p.traffic.welcomed(msg->at, clock_.now());
  auto fresh = randomToken();
  if (!fresh) {
    refusals_.refuse(Refusal::internalError, "phone_refused", {{"reason", "random_source"}, {"session", hash}});
    auto peer = p.peer;
    phones_.erase(peer.get());
    peer->close(phone_close::internalError, "internal error");
    return;
  }
  p.fresh = *fresh;
  p.helloSent = true;
  sendHello(p);
}

// Sends the hello of `p`, again (with the same secrets) when the answer to
// the last one was lost.
void SessionHub::sendHello(Phone& p) {
  std::string hash = tokenHash(p.token);
  bool sent = store_.ready();  // or it fails without reaching Redis
  p.helloInFlight = true;
  using Outcome = SessionStore::Hello::Outcome;
  store_.hello(
      p.token, p.claim, p.fresh, p.takeover,
      [this, weak = std::weak_ptr<Peer>(p.peer), hash, sent, token = p.token,
       claim = p.claim, fresh = p.fresh](Result<SessionStore::Hello> r) {
        auto it = findPhone(weak);
        if (it == phones_.end()) {
          // Gone meanwhile: nobody got the secret of a claim made for it,
          // or perhaps made for it when the answer was lost.
          if (!r || r->outcome == Outcome::claimed || r->outcome == Outcome::takeover) {
            forgetClaim(token, fresh);  // a request to take over made with it as well
          }
          return;
        }
        const Peer* key = it->first;
        Phone& p = it->second;
        p.helloInFlight = false;
        auto peer = p.peer;
        if (!r) {
          if (sent || p.helloUntil) {
            // Redis may have made the claim: sent again at the next checks.
            ++storeErrors_;
            if (!p.helloUntil) p.helloUntil = clock_.now() + config_.helloRetryFor;
            return;
          }
          unavailable("phone_refused", r.error(), {"session", hash});
          phones_.erase(it);
          peer->close(phone_close::tryAgainLater, "try again later");
          return;
        }
        switch (r->outcome) {
          case Outcome::ended:
            phones_.erase(it);
            return tellEnded(*peer, r->reason);
          case Outcome::refused:
            phones_.erase(it);
            return refuseClaimed(*peer, config_.takeoverGrace, hash, refusals_);
          case Outcome::takeover: {
            logEvent("takeover_requested", {{"session", hash}});
            // Messages held meanwhile were pings, or break the protocol.
            auto waiting = std::move(p.waiting);
            p.waiting.clear();
            p.request = r->takeover.number;
            takeoverAnswered(weak, p.request, r->takeover, /*tell=*/true);
            for (const std::string& next : waiting) {
              auto again = phones_.find(key);
              if (again == phones_.end() || again->second.request == 0) break;
              candidateMessage(again->second, next);
            }
            return;
          }
          case Outcome::claimed:
          case Outcome::returned:
            break;
        }
        bool returned = r->outcome == Outcome::returned;
        // A phone on this instance with the same claim is the one replaced.
        for (auto other = phones_.begin(); other != phones_.end();) {
          auto next = std::next(other);
          if (other->first != key && other->second.sid == p.sid && other->second.epoch != 0) {
            auto old = other->second.peer;
            phones_.erase(other);
            closeReplaced(*old);
          }
          other = next;
        }
        logEvent(returned ? "phone_returned" : "phone_claimed", {{"session", hash}});
        p.epoch = r->epoch;
        p.secret = returned ? claim : fresh;
        p.presenterTold = r->presenter || p.presenterHeard;
        p.seen = clock_.now();
        peer->send(wire::welcome(returned ? claim : fresh, p.presenterTold, r->answering));
        if (r->candidate) askController(p);
        // Any of the held messages may end the phone (and erase `p`).
        auto waiting = std::move(p.waiting);
        p.waiting.clear();
        for (const std::string& next : waiting) {
          auto again = phones_.find(key);
          if (again == phones_.end()) break;
          afterHello(again->second, next);
        }
      });
}

void SessionHub::reject(Phone& p, std::uint64_t id, Refusal why) {
  rejectCommand(*p.peer, id, why, tokenHash(p.token), refusals_);
}

// A command that passed the phone's checks (phone_traffic.h): to its
// presenter here, or through Redis to the presenter's instance.
void SessionHub::command(Phone& p, std::uint64_t seq, const std::string& name) {
  auto local = presenters_.find(p.sid);
  if (local != presenters_.end() && local->second.open) return countThenRelayLocally(p, seq, name);
  if (!store_.ready()) {
    refusals_.refuse(Refusal::storeUnavailable, "command_refused",
                     {{"reason", "redis_unavailable"}, {"session", tokenHash(p.token)}});
    p.peer->send(wire::rejected(seq, "undelivered"));
    return;
  }

  // Waiting for the acknowledgement before the command is published: it
  // can come back before the answer to the publishing.
  std::uint64_t key = nextKey_++;
  auto timer = std::make_unique<asio::steady_timer>(ioc_, config_.ackTimeout);
  timer->async_wait(guarded(alive_, [this, key](boost::system::error_code ec) {
    if (!ec) ackTimedOut(key);
  }));
  pendingAcks_[key] = PendingAck{p.peer, seq, p.sid, std::move(timer),
                                 reportToPhone(p.peer, seq, tokenHash(p.token), refusals_)};
  std::string message = json{{"t", "cmd"}, {"s", p.sid}, {"n", name}, {"r", store_.instance()},
                             {"k", key}, {"w", millisecondsNow()}}
                            .dump();
  store_.relay(p.token, p.epoch, message,
               [this, weak = std::weak_ptr<Peer>(p.peer), seq, key](const Result<SessionStore::Relay>& r) {
                 if (!r) {
                   // It may have been published: the acknowledgement or its timeout answers.
                   ++storeErrors_;
                   return;
                 }
                 if (*r == SessionStore::Relay::sent) return;
                 if (auto pending = pendingAcks_.find(key); pending != pendingAcks_.end()) {
                   pending->second.timer->cancel();
                   pendingAcks_.erase(pending);
                 }
                 auto it = findPhone(weak);
                 if (it != phones_.end()) relayRefused(it, seq, *r);
               });
}

// Any answer to a relay but "sent".
void SessionHub::relayRefused(Phones::iterator it, std::uint64_t id, SessionStore::Relay why) {
  Phone& p = it->second;
  using Relay = SessionStore::Relay;
  switch (why) {
    case Relay::sent: return;
    case Relay::rateLimited: return reject(p, id, Refusal::commandRateLimited);
    case Relay::noPresenter: return reject(p, id, Refusal::noPresenter);
    case Relay::undelivered: return reject(p, id, Refusal::noPresenter);
    case Relay::ended: return endPhone(p, "expired");
    case Relay::replaced: {
      auto peer = p.peer;
      phones_.erase(it);
      closeReplaced(*peer);
      return;
    }
  }
}

// The presenter is on this instance: Redis only counts the command against
// the shared rate. When Redis does not answer, the local rate (which every
// message passed) is the only one.
void SessionHub::countThenRelayLocally(Phone& p, std::uint64_t id, const std::string& name) {
  if (!store_.ready()) return relayLocally(p, id, name);
  store_.relay(p.token, p.epoch, "",
               [this, weak = std::weak_ptr<Peer>(p.peer), id, name](Result<SessionStore::Relay> r) {
                 auto it = findPhone(weak);
                 if (it == phones_.end()) return;
                 if (!r) ++storeErrors_;
                 if (!r || *r == SessionStore::Relay::sent) return relayLocally(it->second, id, name);
                 relayRefused(it, id, *r);
               });
}

// A command for a presenter of this instance, given to it directly.
void SessionHub::relayLocally(Phone& p, std::uint64_t id, const std::string& name) {
  auto it = presenters_.find(p.sid);
  if (it == presenters_.end() || !it->second.open) {
    // It left meanwhile.
    reject(p, id, Refusal::noPresenter);
    return;
  }
  it->second.peer->deliver(
      name, countDelivery(metrics_, reportToPhone(p.peer, id, tokenHash(p.token), refusals_)));
}

// A command for a presenter of this instance, from the bus: each outcome is
// told to the phone's instance.
void SessionHub::deliver(const std::string& sid, const std::string& name, const std::string& replyTo,
                       std::uint64_t key, std::optional<std::int64_t> sentMs) {
  auto answer = [this, replyTo, key](Delivery d) {
    bus_.publish(replyTo, json{{"t", "ack"}, {"k", key}, {"d", deliveryName(d)}}.dump(),
                 [this](Result<long long> r) {
                   if (!r) ++storeErrors_;
                 });
  };
  if (sentMs && relayClocks_[replyTo].sample(*sentMs, millisecondsNow()) > config_.relayDeadline) {
    // Its phone's instance may have given up on it: never written now.
    refusals_.refuse(Refusal::lateCommand, "command_refused",
                     {{"reason", "relay_late"}, {"session", sid.substr(0, 8)}});
    return answer(Delivery::undelivered);
  }
  auto it = presenters_.find(sid);
  if (it == presenters_.end() || !it->second.open) return answer(Delivery::undelivered);
  // Told on the presenter's thread, which is not this hub's for a TLS
  // presenter accepted on another (redis_shards.h).
  auto onHubThread = [this, answer](Delivery d) {
    asio::dispatch(ioc_, guarded(alive_, [answer, d] { answer(d); }));
  };
  it->second.peer->deliver(name, countDelivery(metrics_, onHubThread));
}

void SessionHub::acknowledge(std::uint64_t key, Delivery outcome) {
  auto it = pendingAcks_.find(key);
  if (it == pendingAcks_.end()) return;
  PendingAck& ack = it->second;
  if (outcome == Delivery::unconfirmed && !ack.unconfirmed) {
    // A proof may still come: passed on for a while.
    ack.unconfirmed = true;
    ack.report(outcome);
    ack.timer->expires_after(config_.lateProofKept);
    ack.timer->async_wait(guarded(alive_, [this, key](boost::system::error_code ec) {
      if (!ec) ackTimedOut(key);
    }));
    return;
  }
  PendingAck done = std::move(ack);
  pendingAcks_.erase(it);
  done.timer->cancel();
  done.report(outcome);
}

// Nothing answered in time: the command was never written, since the
// presenter's instance writes none that comes past its deadline. After
// "unconfirmed", the proof simply never came.
void SessionHub::ackTimedOut(std::uint64_t key) {
  auto it = pendingAcks_.find(key);
  if (it == pendingAcks_.end()) return;
  PendingAck ack = std::move(it->second);
  pendingAcks_.erase(it);
  if (ack.unconfirmed) return;
  ++ackTimeouts_;
  refusals_.refuse(Refusal::ackTimeout, "command_refused",
                   {{"reason", "ack_timeout"}, {"session", ack.sid.substr(0, 8)}});
  if (auto phone = ack.phone.lock()) phone->send(wire::rejected(ack.id, "undelivered"));
}

void SessionHub::presenterAnswering(std::string_view token, const Peer* presenter, bool answering) {
  auto it = presenters_.find(sessionId(token));
  if (it == presenters_.end() || it->second.peer.get() != presenter) return;
  if (it->second.answering == answering) return;  // the phone is told a change only
  it->second.answering = answering;
  logEvent(answering ? "presenter_answering" : "presenter_not_answering",
           {{"session", tokenHash(token)}});
  store_.presenterAnswering(std::string(token), answering, [this](const Result<bool>& r) {
    if (!r) ++storeErrors_;
  });
}

SessionHub::Phone* SessionHub::candidateBySid(const std::string& sid, std::optional<long long> request) {
  for (auto& [key, p] : phones_) {
    if (p.sid == sid && p.request != 0 && (!request || p.request == *request)) return &p;
  }
  return nullptr;
}

SessionHub::Phone* SessionHub::phoneBySid(const std::string& sid, std::optional<long long> epoch) {
  for (auto& [key, p] : phones_) {
    if (p.sid == sid && p.epoch != 0 && (!epoch || p.epoch == *epoch)) return &p;
  }
  return nullptr;
}

void SessionHub::endPhone(Phone& p, const std::string& reason) {
  logEvent("session_ended", {{"session", tokenHash(p.token)}, {"reason", reason}});
  auto peer = p.peer;
  phones_.erase(peer.get());
  tellEnded(*peer, reason);
}

void SessionHub::onBusMessage(std::string_view text) {
  json msg = parseObject(text);
  if (msg.is_discarded()) return;
  std::string type = stringMember(msg, "t").value_or("");
  std::string sid = stringMember(msg, "s").value_or("");
  std::optional<long long> epoch;
  if (auto e = msg.find("e"); e != msg.end() && e->is_number_integer()) epoch = e->get<long long>();
  if (type == "cmd") {
    auto k = msg.find("k");
    if (k == msg.end() || !k->is_number_unsigned()) return;
    std::optional<std::int64_t> sent;
    if (auto w = msg.find("w"); w != msg.end() && w->is_number_integer()) sent = w->get<std::int64_t>();
    deliver(sid, stringMember(msg, "n").value_or(""), stringMember(msg, "r").value_or(""),
            k->get<std::uint64_t>(), sent);
  } else if (type == "ack") {
    auto k = msg.find("k");
    auto outcome = deliveryNamed(stringMember(msg, "d").value_or(""));
    if (k == msg.end() || !k->is_number_unsigned() || !outcome) return;
    acknowledge(k->get<std::uint64_t>(), *outcome);
  } else if (type == "answering") {
    auto a = msg.find("a");
    if (a == msg.end() || !a->is_boolean()) return;
    if (Phone* p = phoneBySid(sid, epoch)) p->peer->send(wire::presenterAnswering(a->get<bool>()));
  } else if (type == "presenter") {
    if (Phone* p = phoneBySid(sid, epoch)) {
      if (p->presenterTold) return;  // a check told it first
      p->presenterTold = true;
      p->peer->send(wire::presenterConnected());
      return;
    }
    for (auto& [key, p] : phones_) {
      if (p.sid == sid && p.epoch == 0 && p.helloSent) p.presenterHeard = true;
    }
  } else if (type == "ended") {
    std::string reason = stringMember(msg, "reason").value_or("presenter-gone");
    if (Phone* p = phoneBySid(sid, std::nullopt)) endPhone(*p, reason);
    if (Phone* p = candidateBySid(sid, std::nullopt)) endPhone(*p, reason);
  } else if (type == "takeover-request") {
    if (Phone* p = phoneBySid(sid, epoch)) askController(*p);
  } else if (type == "takeover-withdrawn") {
    if (Phone* p = phoneBySid(sid, epoch); p && p->candidateWaits) {
      p->candidateWaits = false;
      p->peer->send(wire::takeoverWithdrawn());
    }
  } else if (type == "taken-over") {
    if (Phone* p = phoneBySid(sid, epoch)) {
      auto peer = p->peer;
      phones_.erase(peer.get());
      peer->send(wire::takenOver());
      peer->close(phone_close::replaced, "taken over by another phone");
    }
  } else if (type == "granted" || type == "denied" || type == "outbid") {
    std::optional<long long> request;
    if (auto c = msg.find("c"); c != msg.end() && c->is_number_integer()) request = c->get<long long>();
    Phone* p = request ? candidateBySid(sid, request) : nullptr;
    if (!p) return;
    if (type == "granted") {
      auto p0 = msg.find("p");
      if (epoch) grantHere(*p, *epoch, p0 != msg.end() && p0->is_number_integer() && p0->get<int>() == 1);
    } else {
      if (type == "denied") logEvent("takeover_denied", {{"session", tokenHash(p->token)}});
      auto peer = p->peer;
      phones_.erase(peer.get());
      peer->send(type == "denied" ? wire::refusedDenied() : wire::refusedClaimed());
      peer->close(phone_close::claimed, type == "denied" ? "takeover denied"
                                                         : "another phone asked to take over");
    }
  } else if (type == "replaced") {
    if (Phone* p = phoneBySid(sid, epoch)) {
      auto peer = p->peer;
      phones_.erase(peer.get());
      closeReplaced(*peer);
    }
  }
}

void SessionHub::phoneLeft(std::string_view token, const Peer* phone) {
  auto it = phones_.find(phone);
  if (it == phones_.end()) return;
  long long epoch = it->second.epoch;
  long long request = it->second.request;
  std::string hash = tokenHash(token);
  forgetLostHello(it->second);
  phones_.erase(it);
  if (request != 0) {
    logEvent("takeover_withdrawn", {{"session", hash}});
    store_.withdrawTakeover(std::string(token), request, [this](const Result<bool>& r) {
      if (!r) ++storeErrors_;
    });
    return;
  }
  if (epoch == 0) return;
  logEvent("phone_left", {{"session", hash}});
  store_.phoneLeft(std::string(token), epoch, [this](Result<bool> r) {
                     if (!r) ++storeErrors_;
                   });
}

void SessionHub::shutdown() {
  stopping_ = true;
  auto phones = std::move(phones_);
  phones_.clear();
  for (auto& [key, p] : phones) {
    forgetLostHello(p);
    if (p.request != 0) {
      store_.withdrawTakeover(p.token, p.request, [this](const Result<bool>& r) {
        if (!r) ++storeErrors_;
      });
    }
    if (p.epoch != 0) {
      store_.phoneLeft(p.token, p.epoch, [this](Result<bool> r) {
        if (!r) ++storeErrors_;
      });
    }
    tellEnded(*p.peer, "service-stopped");
  }
  // The sessions end in Redis now, not once the presenters have answered
  // the close, so that the phones of the other instances hear of it at once.
  auto presenters = std::move(presenters_);
  presenters_.clear();
  for (auto& [sid, presenter] : presenters) {
    std::string hash = tokenHash(presenter.token);
    store_.presenterLeft(presenter.token, [this, sid, token = presenter.token, hash](Result<bool> r) {
      if (!r) {
        ++storeErrors_;
        giveBack(sid, token);
        return;
      }
      if (*r) logEvent("session_ended", {{"session", hash}, {"reason", "service-stopped"}});
    });
    if (presenter.peer) presenter.peer->close(phone_close::goingAway, "service stopping");
  }
}

// Every check interval: this instance's heartbeat (which also ends the
// sessions of instances found dead) and the changes left to make again.
void SessionHub::checkLater() {
  checkTimer_.expires_after(config_.checkInterval);
  checkTimer_.async_wait(guarded(alive_, [this](boost::system::error_code ec) {
    if (ec) return;
    beat();
    retryLostChanges();
    sweep();
    checkLater();
  }));
}

void SessionHub::sweep() {
  if (store_.ready()) checkTakeovers();
}

void SessionHub::beat() {
  if (!store_.ready()) return;
  store_.beat([this](const Result<long long>& r) {
    if (!r) {
      ++storeErrors_;
    } else {
      sessionsReaped_ += static_cast<std::uint64_t>(*r);
    }
  });
}

// The commands link is up again, after Redis was away or restarted: the
// heartbeat first, so that no instance takes this one for dead, then what
// this instance holds written back (Redis may have lost it), each phone's
// answer read as a check's.
void SessionHub::commandsBack() {
  beat();
  for (const auto& [sid, presenter] : presenters_) {
    if (!presenter.peer) continue;  // its join's answer sees to it
    store_.restorePresenter(presenter.token, presenter.open,
                            [this, sid, peer = presenter.peer.get()](const Result<bool>& r) {
                              if (!r) {
                                ++storeErrors_;  // written back at the next reconnection
                                return;
                              }
                              auto it = presenters_.find(sid);
                              if (it == presenters_.end() || it->second.peer.get() != peer) return;
                              if (!*r) losePlace(sid);
                            });
  }
  for (const auto& [key, phone] : phones_) {
    if (phone.epoch == 0) continue;
    store_.restorePhone(phone.token, phone.epoch, phone.secret,
                        [this, weak = std::weak_ptr<Peer>(phone.peer), epoch = phone.epoch](
                            const Result<SessionStore::Check>& r) { checked(weak, epoch, r); });
  }
}

// Events published while the bus was away are lost: each phone's session is
// looked at once.
void SessionHub::checkPhones() {
  for (const auto& [key, phone] : phones_) {
    if (phone.epoch == 0) continue;
    store_.check(phone.token, phone.epoch,
                 [this, weak = std::weak_ptr<Peer>(phone.peer), epoch = phone.epoch](
                     const Result<SessionStore::Check>& r) { checked(weak, epoch, r); });
  }
}

// Only a definite answer ends anything: an unreachable Redis ends nothing.
void SessionHub::checked(const std::weak_ptr<Peer>& weak, long long epoch,
                       const Result<SessionStore::Check>& r) {
  if (!r) {
    ++storeErrors_;
    return;
  }
  auto it = findPhone(weak);
  if (it == phones_.end() || it->second.epoch != epoch) return;
  using State = SessionStore::Check::State;
  if (r->state == State::live && r->presenter && !it->second.presenterTold) {
    // Its presenter's event was lost on the way.
    it->second.presenterTold = true;
    it->second.peer->send(wire::presenterConnected());
  } else if (r->state == State::ended) {
    ++sessionsReaped_;
    endPhone(it->second, r->reason);
  } else if (r->state == State::replaced) {
    auto peer = it->second.peer;
    phones_.erase(it);
    closeReplaced(*peer);
  }
}

// Changes whose answer was lost, made again: hellos sent again (or given up
// after a lease), places given back, claims undone.
void SessionHub::retryLostChanges() {
  // Hellos whose answer was lost: sent again, or given up after a lease.
  auto now = clock_.now();
  std::vector<std::weak_ptr<Peer>> hellos;
  for (const auto& [key, phone] : phones_) {
    if (phone.epoch == 0 && phone.helloUntil && !phone.helloInFlight) hellos.push_back(phone.peer);
  }
  for (const auto& weak : hellos) {
    auto it = findPhone(weak);
    if (it == phones_.end()) continue;
    Phone& p = it->second;
    if (now < *p.helloUntil) {
      if (store_.ready()) sendHello(p);
      continue;
    }
    refusals_.refuse(Refusal::storeUnavailable, "phone_refused",
                     {{"reason", "redis_unavailable"}, {"session", tokenHash(p.token)}});
    forgetClaim(p.token, p.fresh);
    auto peer = p.peer;
    phones_.erase(it);
    peer->close(phone_close::tryAgainLater, "try again later");
  }
  if (!store_.ready()) return;
  for (const auto& [sid, presenter] : presenters_) {
    if (presenter.open && !presenter.announced) announce(sid);
  }
  for (auto it = giveBacks_.begin(); it != giveBacks_.end();) {
    // A presenter that joined here again holds the place now.
    if (presenters_.contains(it->first)) {
      it = giveBacks_.erase(it);
    } else {
      sendGiveBack((it++)->first);
    }
  }
  for (const auto& [serial, claim] : claimsToForget_) sendForgetClaim(serial);
}

// A phone that left may have had its address taken by a newer connection:
// an answer meant for it is matched by the peer itself, not its address.
SessionHub::Phones::iterator SessionHub::findPhone(const std::weak_ptr<Peer>& weak) {
  auto peer = weak.lock();
  return peer ? phones_.find(peer.get()) : phones_.end();
}

Metrics::Gauges SessionHub::gauges() {
  Metrics::Gauges g;
  for (const auto& [sid, p] : presenters_) {
    if (p.open) {
      ++g.sessionsPaired;
    } else {
      ++g.sessionsWaiting;
    }
  }
  for (const auto& [key, p] : phones_) {
    if (p.epoch != 0) ++g.phones;
  }
  return g;
}

std::string SessionHub::renderMetrics() const {
  std::string out;
  MetricsText text{out};
  text.line("# HELP clicker_redis_errors_total Redis operations that failed or got an error reply.");
  text.line("# TYPE clicker_redis_errors_total counter");
  text.sample("clicker_redis_errors_total", storeErrors_);
  text.line("# HELP clicker_redis_ack_timeouts_total Commands not acknowledged in time by the presenter's instance.");
  text.line("# TYPE clicker_redis_ack_timeouts_total counter");
  text.sample("clicker_redis_ack_timeouts_total", ackTimeouts_);
  text.line("# HELP clicker_redis_places_lost_total Presenters closed because Redis no longer had their place.");
  text.line("# TYPE clicker_redis_places_lost_total counter");
  text.sample("clicker_redis_places_lost_total", placesLost_);
  text.line("# HELP clicker_redis_sessions_reaped_total Sessions of dead instances ended, and phones told of an end found by a check.");
  text.line("# TYPE clicker_redis_sessions_reaped_total counter");
  text.sample("clicker_redis_sessions_reaped_total", sessionsReaped_);
  return out;
}
