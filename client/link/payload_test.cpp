#include "link/payload.h"

#include <gtest/gtest.h>

#include <regex>

#include "console/capture_stdout.h"
#include "link/testing/support.h"
#include "main/state.h"

namespace {

struct LineCase {
  std::string line;
  std::optional<std::string> command;
  std::string logged;  // the "Unmarshal:" message written, or ""
};

const std::string kStringInValue = "Unmarshal: json: cannot unmarshal string into value of type Message";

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
    CapturedStderr err;
    std::optional<std::string> command = extractCommand(c.line);
    std::string log = err.text();
    EXPECT_EQ(command, c.command);
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(log, m, line)) << log;
      EXPECT_EQ(m[1].str(), c.logged);
    }
  }
}

// Splits what went to standard output into the screens drawn, each starting
// with the erase-and-home sequence.
std::vector<std::string> screens(const std::string& out) {
  std::vector<std::string> result;
  const std::string clear = "\x1b[2J\x1b[H";
  for (size_t at = out.find(clear); at != std::string::npos;) {
    size_t next = out.find(clear, at + clear.size());
    result.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return result;
}

TEST(HandlePayload, RunsEachLineBeforeDecodingTheNext) {
  commandLog.clear();
  CapturedStdout out;
  handlePayload("  alpha\r\n\n{\"command\":\"beta\"}\r\n \n");
  std::vector<std::string> drawn = screens(out.text());
  ASSERT_EQ(commandLog.size(), 2u);
  std::regex entry(R"(\[\d\d:\d\d:\d\d\] 未知命令：(\w+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(commandLog[0], m, entry));
  EXPECT_EQ(m[1].str(), "alpha");
  ASSERT_TRUE(std::regex_match(commandLog[1], m, entry));
  EXPECT_EQ(m[1].str(), "beta");
  // The first command was logged and drawn before the second was decoded.
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_NE(drawn[0].find("未知命令：alpha"), std::string::npos);
  EXPECT_EQ(drawn[0].find("beta"), std::string::npos);
  EXPECT_NE(drawn[1].find("未知命令：beta"), std::string::npos);
}

TEST(HandlePayload, WhiteSpaceOnlyDoesNothing) {
  commandLog.clear();
  CapturedStdout out;
  CapturedStderr err;
  handlePayload(" \n\r\n\t\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(commandLog.empty());
}

TEST(HandlePayload, ABadLineDoesNotStopTheOthers) {
  commandLog.clear();
  CapturedStdout out;
  CapturedStderr err;
  handlePayload("[1]\ngamma");
  EXPECT_NE(err.text().find("Unmarshal: json: cannot unmarshal array"), std::string::npos);
  ASSERT_EQ(commandLog.size(), 1u);
  EXPECT_NE(commandLog[0].find("未知命令：gamma"), std::string::npos);
}

TEST(HandlePayload, AWhiteSpaceCommandIsRecordedAsUnknown) {
  commandLog.clear();
  CapturedStdout out;
  handlePayload(R"({"command":"  "})");
  ASSERT_EQ(commandLog.size(), 1u);
  EXPECT_TRUE(commandLog[0].ends_with("] 未知命令：")) << commandLog[0];
}

}  // namespace
