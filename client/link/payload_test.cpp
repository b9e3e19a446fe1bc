/*
 * Checks how commands are found, first in single lines and then in whole payloads. The single-line
 * test walks a table and compares both the command returned and the text written to stderr. The
 * payload test needs the order of events as well, so its callback writes each command to the same
 * log that receives the decoding errors, and the captured lines are compared as one sequence.
 */
#include "link/payload.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "testing/run_output.h"
#include "testing/support.h"

namespace {

struct LineCase {
  std::string line;
  std::optional<std::string> command;
  std::string logged;  // the "Unmarshal:" message written, or ""
};

const std::string kStringInValue = "Unmarshal: json: cannot unmarshal string into value of type Message";

// A JSON null, alone or as the value of the key, gives no command and no log line, while a string,
// number, bool or array in place of the object is logged. In the last two cases the text is not
// exactly one JSON value (an unclosed object, two objects in a row), so it comes back whole as the
// command.
const LineCase kLineCases[] = {
        LineCase{"SlideNext", "SlideNext", ""},
        LineCase{"  SlideNext\r\n", "SlideNext", ""},
        LineCase{"\u00a0\u3000SlideNext\u0085", "SlideNext", ""},
        LineCase{"", std::nullopt, ""},
        LineCase{" \t\r ", std::nullopt, ""},
        LineCase{R"({"command":"SlideNext"})", "SlideNext", ""},
        LineCase{R"({"Command":"SlideNext"})", "SlideNext", ""},
        LineCase{R"({"COMMAND":"SlideNext"})", "SlideNext", ""},
        LineCase{R"({"from":"phone","command":"SlideNext","n":1})", "SlideNext", ""},
        LineCase{R"({"command":"  SlideNext  "})", "SlideNext", ""},
        LineCase{R"({"command":"   "})", "", ""},
        LineCase{R"({})", std::nullopt, ""},
        LineCase{R"({"command":""})", std::nullopt, ""},
        LineCase{"null", std::nullopt, ""},
        LineCase{R"({"command":null})", std::nullopt, ""},
        LineCase{R"("SlideNext")", std::nullopt, kStringInValue},
        LineCase{"42", std::nullopt, "Unmarshal: json: cannot unmarshal number into value of type Message"},
        LineCase{"true", std::nullopt, "Unmarshal: json: cannot unmarshal bool into value of type Message"},
        LineCase{"false", std::nullopt, "Unmarshal: json: cannot unmarshal bool into value of type Message"},
        LineCase{R"(["SlideNext"])", std::nullopt,
                 "Unmarshal: json: cannot unmarshal array into value of type Message"},
        LineCase{R"({"command":1})", std::nullopt,
                 "Unmarshal: json: cannot unmarshal number into field Message.command of type string"},
        LineCase{R"({"command":"SlideNext")", R"({"command":"SlideNext")", ""},
        LineCase{R"({"command":"a"} {"command":"b"})", R"({"command":"a"} {"command":"b"})", ""}};

TEST(ExtractCommand, FindsTheCommandOfOneLine) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.line);
    // Made anew for each case and before the call, so the text read below belongs to this line
    // alone.
    CapturedStderr err;
    std::optional<std::string> command = extractCommand(c.line);
    std::string log = err.text();
    EXPECT_EQ(command, c.command);
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // A date and time precede the message. The match must cover the whole output and `.` does
      // not match a newline, so a second log line would fail it.
      std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(log, m, line)) << log;
      EXPECT_EQ(m[1].str(), c.logged);
    }
  }
}

// What handlePayload does with `payload`, in order: each command it hands on
// (as "command NAME") and each log line it writes.
std::vector<std::string> transcript(std::string_view payload) {
  CapturedStderr err;
  handlePayload(payload, [](std::string_view command) { logLine("command " + std::string(command)); });
  return logLines(err.text());
}

TEST(HandlePayload, HandsOnEachLineBeforeDecodingTheNext) {
  const std::string kArray = "Unmarshal: json: cannot unmarshal array into value of type Message";
  struct Case {
    std::string payload;
    std::vector<std::string> want;
  } cases[] = {
      {"  alpha\r\n\n{\"command\":\"beta\"}\r\n \n", {"command alpha", "command beta"}},
      {" \n\r\n\t\n", {}},
      {"", {}},
      // A bad line is logged in its turn and does not stop the others.
      {"[1]\ngamma", {kArray, "command gamma"}},
      {"gamma\n[1]\ndelta", {"command gamma", kArray, "command delta"}},
      // A command of blanks is handed on empty (it is logged as unknown).
      {R"({"command":"  "})", {"command "}},
  };
  // In the first case the outer trim leaves "alpha\r", an empty line and the JSON object; the line
  // trim then drops the "\r" and the empty line yields nothing.
  for (const Case& c : cases) EXPECT_EQ(transcript(c.payload), c.want) << c.payload;
}

}  // namespace
