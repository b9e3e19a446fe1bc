// One instance's store over the sessions of its process (memory_sessions.h):
// the instance is an I/O thread, whose io_context gets every answer.
// Always ready: memory is never away, so the restores of session_store.h
// are never due.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "memory_sessions.h"
#include "session_store.h"

class MemorySessionStore final : public SessionStore {
 public:
  // `instance` is this instance's id on the process's bus (memory_bus.h).
  MemorySessionStore(MemorySessions& sessions, boost::asio::io_context& ioc, std::string instance);

  const std::string& instance() const override { return instance_; }
  const StoreLimits& limits() const override { return sessions_.limits(); }
  bool ready() const override { return true; }
  void onReadyChange(std::function<void(bool)>) override {}

  void open(const std::string& address, const std::string& group, const std::string& token,
            Done<Open> done) override;
  void live(const std::string& token, Done<bool> done) override;
  void joinPresenter(const std::string& token, Done<Join> done) override;
  void presenterOpened(const std::string& token, Done<bool> done) override;
  void presenterAnswering(const std::string& token, bool answering, Done<bool> done) override;
  void presenterLeft(const std::string& token, Done<bool> done) override;
  // No instance of the process ever dies while it runs: ends nothing.
  void beat(Done<long long> done) override;
  void restorePresenter(const std::string& token, bool open, Done<bool> done) override;
  using SessionStore::hello;
  void hello(const std::string& token, const std::string& claim, const std::string& fresh,
             bool takeover, Done<Hello> done) override;
  void takeoverSeen(const std::string& token, long long epoch, std::chrono::milliseconds away,
                    Done<long long> done) override;
  void takeoverCheck(const std::string& token, long long number, Done<Takeover> done) override;
  void answerTakeover(const std::string& token, long long epoch, bool allow,
                      Done<long long> done) override;
  void withdrawTakeover(const std::string& token, long long number, Done<bool> done) override;
  void forgetClaim(const std::string& token, const std::string& fresh, Done<bool> done) override;
  void phoneLeft(const std::string& token, long long epoch, Done<bool> done) override;
  void relay(const std::string& token, long long epoch, const std::string& message,
             Done<Relay> done) override;
  void check(const std::string& token, long long epoch, Done<Check> done) override;
  void restorePhone(const std::string& token, long long epoch, const std::string& secret,
                    Done<Check> done) override;

 private:
  // Hands `value` to `done` on this instance's io_context, after the call returned.
  template <class T>
  void answer(Done<T> done, T value);

  MemorySessions& sessions_;
  boost::asio::io_context& ioc_;
  std::string instance_;
};
