/*
 * Gives the shared sessions the callback form of a session store. Each call does its work at once
 * on the calling thread, under the locks of MemorySessions, and only the result travels through
 * the io_context. Where a place in a session belongs to somebody, the call adds this instance's
 * id, which the sessions compare with the holder they have on record.
 */
#include "memory_session_store.h"

#include <boost/asio/post.hpp>

MemorySessionStore::MemorySessionStore(MemorySessions& sessions, boost::asio::io_context& ioc,
                                       std::string instance)
    : sessions_(sessions), ioc_(ioc), instance_(std::move(instance)) {}

// The value is settled before the post, so it tells how things stood at the call; another thread
// may have changed the session by the time `done` sees it. The lambda is mutable so that the value
// can be moved out to `done`.
template <class T>
void MemorySessionStore::answer(Done<T> done, T value) {
  boost::asio::post(ioc_, [done = std::move(done), value = std::move(value)]() mutable {
    done(std::move(value));
  });
}

void MemorySessionStore::open(const std::string& address, const std::string& group,
                              const std::string& token, Done<Open> done) {
  answer(std::move(done), sessions_.open(address, group, token));
}

void MemorySessionStore::live(const std::string& token, Done<bool> done) {
  answer(std::move(done), sessions_.live(token));
}

void MemorySessionStore::joinPresenter(const std::string& token, Done<Join> done) {
  answer(std::move(done), sessions_.joinPresenter(instance_, token));
}

void MemorySessionStore::presenterOpened(const std::string& token, Done<bool> done) {
  answer(std::move(done), sessions_.presenterOpened(instance_, token));
}

void MemorySessionStore::presenterAnswering(const std::string& token, bool answering,
                                            Done<bool> done) {
  answer(std::move(done), sessions_.presenterAnswering(instance_, token, answering));
}

void MemorySessionStore::presenterLeft(const std::string& token, Done<bool> done) {
  answer(std::move(done), sessions_.presenterLeft(instance_, token));
}

// Answers 0, the number of sessions ended, without touching the sessions.
void MemorySessionStore::beat(Done<long long> done) { answer(std::move(done), 0LL); }

void MemorySessionStore::restorePresenter(const std::string& token, bool open, Done<bool> done) {
  answer(std::move(done), sessions_.restorePresenter(instance_, token, open));
}

// Events that the sessions send to this same instance during the call are posted before the
// answer. With the broker on the same io_context, a takeover granted at once therefore shows up as
// a "granted" event first and as the result of hello second.
void MemorySessionStore::hello(const std::string& token, const std::string& claim,
                               const std::string& fresh, bool takeover, Done<Hello> done) {
  answer(std::move(done), sessions_.hello(instance_, token, claim, fresh, takeover));
}

void MemorySessionStore::takeoverSeen(const std::string& token, long long epoch,
                                      std::chrono::milliseconds away, Done<long long> done) {
  answer(std::move(done), sessions_.takeoverSeen(instance_, token, epoch, away));
}

void MemorySessionStore::takeoverCheck(const std::string& token, long long number,
                                       Done<Takeover> done) {
  answer(std::move(done), sessions_.takeoverCheck(instance_, token, number));
}

void MemorySessionStore::answerTakeover(const std::string& token, long long epoch, bool allow,
                                        Done<long long> done) {
  answer(std::move(done), sessions_.answerTakeover(instance_, token, epoch, allow));
}

void MemorySessionStore::withdrawTakeover(const std::string& token, long long number,
                                          Done<bool> done) {
  answer(std::move(done), sessions_.withdrawTakeover(instance_, token, number));
}

// Goes without the instance id: the fresh secret alone says whose claim or request is meant.
void MemorySessionStore::forgetClaim(const std::string& token, const std::string& fresh,
                                     Done<bool> done) {
  answer(std::move(done), sessions_.forgetClaim(token, fresh));
}

void MemorySessionStore::phoneLeft(const std::string& token, long long epoch, Done<bool> done) {
  answer(std::move(done), sessions_.phoneLeft(instance_, token, epoch));
}

// The epoch stands in for the instance here, since each new claim or grant raises it and so shuts
// out the phone before.
void MemorySessionStore::relay(const std::string& token, long long epoch,
                               const std::string& message, Done<Relay> done) {
  answer(std::move(done), sessions_.relay(token, epoch, message));
}

void MemorySessionStore::check(const std::string& token, long long epoch, Done<Check> done) {
  answer(std::move(done), sessions_.check(instance_, token, epoch));
}

void MemorySessionStore::restorePhone(const std::string& token, long long epoch,
                                      const std::string& secret, Done<Check> done) {
  answer(std::move(done), sessions_.restorePhone(instance_, token, epoch, secret));
}
