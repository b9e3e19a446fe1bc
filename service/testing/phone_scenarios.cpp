#include "phone_scenarios.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using json = nlohmann::json;

std::string phoneCommand(int id, const std::string& name, std::optional<long long> at) {
  json j = {{"type", "command"}, {"id", id}, {"name", name}};
  if (at) j["at"] = *at;
  return j.dump();
}

namespace {

// Two messages whose order the engine does not fix (between instances, an
// event and an answer take different ways through Redis).
std::multiset<std::string> nextTwo(WsPeer& phone) {
  std::multiset<std::string> two;
  for (int i = 0; i < 2; ++i) two.insert(parseMessage(phone.read()).dump());
  return two;
}
std::multiset<std::string> unordered(const json& a, const json& b) { return {a.dump(), b.dump()}; }

}  // namespace

void checkPcThatStopsAnsweringAndComesBack(WsPeer& presenter, WsPeer& phone) {
  auto rejected = [](int id, const char* reason) {
    return json{{"type", "rejected"}, {"id", id}, {"reason", reason}};
  };
  auto answering = [](bool a) { return json{{"type", "presenter"}, {"connected", true}, {"answering", a}}; };

  // The first command is written; the second is refused while the first
  // awaits its proof, not queued.
  ASSERT_TRUE(phone.send(phoneCommand(1, "SlideNext")));
  ASSERT_TRUE(phone.send(phoneCommand(2, "SlideNext")));
  EXPECT_EQ(parseMessage(phone.read()), rejected(2, "busy"));
  // No proof within the answer timeout: the PC does not answer, and the
  // first command is unconfirmed, not undelivered (it may yet be pressed).
  EXPECT_EQ(nextTwo(phone), unordered(answering(false), json{{"type", "unconfirmed"}, {"id", 1}}));
  // Nothing more is written to a PC that does not answer.
  ASSERT_TRUE(phone.send(phoneCommand(3, "SlidePreviously")));
  EXPECT_EQ(parseMessage(phone.read()), rejected(3, "presenter-stalled"));

  // The PC's network comes back: it reads the one command it was sent and
  // answers the ping behind it.
  EXPECT_EQ(presenter.read(), "SlideNext");
  presenter.readInBackground();
  EXPECT_EQ(nextTwo(phone), unordered(json{{"type", "ack"}, {"id", 1}, {"late", true}}, answering(true)));
  ASSERT_TRUE(phone.send(phoneCommand(4, "Exit")));
  EXPECT_EQ(parseMessage(phone.read()), (json{{"type", "ack"}, {"id", 4}}));
  EXPECT_EQ(presenter.read(), "Exit");  // and none of the refused ones
}

void checkLateTapsAreRefused(WsPeer& presenter, WsPeer& phone) {
  ASSERT_TRUE(phone.send(R"({"type":"hello","at":100000})"));
  json welcome = parseMessage(phone.read());
  ASSERT_EQ(welcome["type"], "welcome");
  if (welcome["presenter"] != true) {
    ASSERT_EQ(parseMessage(phone.read())["type"], "presenter");
  }
  struct Case {
    long long at;
    const char* answer;  // "ack", or the reason of the refusal
  } cases[] = {
      {99'000, "ack"},    // a second late: still pressed
      {96'000, "late"},   // four seconds late
      {100'500, "ack"},   // quicker than the hello: the new measure
      {97'400, "late"},   // three seconds and a bit late against that one
  };
  int id = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(phone.send(phoneCommand(++id, "SlideNext", c.at)));
    json answer = parseMessage(phone.read());
    if (std::string_view(c.answer) == "ack") {
      EXPECT_EQ(answer, (json{{"type", "ack"}, {"id", id}})) << c.at;
      EXPECT_EQ(presenter.read(), "SlideNext");
    } else {
      EXPECT_EQ(answer, (json{{"type", "rejected"}, {"id", id}, {"reason", c.answer}})) << c.at;
    }
  }
}
