/*
 * Runs JSON bodies through the token and message decoders and compares the resulting field or the
 * exact error text. A table covers the matching, null and wrong-kind rules, while malformed bodies
 * are checked only for failing as syntax faults, because their wording belongs to the JSON
 * library. The last test covers the plain yes-or-no check for a single JSON value.
 */
#include "link/json_record.h"

#include <gtest/gtest.h>

#include "link/payload.h"
#include "link/token.h"

namespace {

// When an error is expected the id is not compared, because a failed decode may leave an earlier
// value in the field: {"id":"x","id":1} stores "x" before the number is met.
struct DecodeCase {
  std::string body;
  std::string id;     // the field afterwards, when decoding succeeds
  std::string error;  // the error's text, or "" for success
};

// Integers and floating-point numbers are both reported as "number", so 1 and 1.5e3 share this
// text.
const std::string kNumberInField = "json: cannot unmarshal number into field tokenResponse.id of type string";

// Accepted bodies come first, then wrong kinds, then texts that end too early. In the nested case
// only the outer "id" counts, since keys are matched at depth 1 alone. With "kept" followed by
// null, the null uses up the match without touching the string.
const DecodeCase kTokenCases[] = {
        DecodeCase{R"({"id":"tok-1"})", "tok-1", ""},
        DecodeCase{"{\"id\":\"  tok \\t\"}", "  tok \t", ""},
        DecodeCase{R"({"id":"a\u0062\u4e2d\n"})", "ab中\n", ""},
        DecodeCase{R"({"ID":"upper"})", "upper", ""},
        DecodeCase{R"({"Id":"mixed"})", "mixed", ""},
        DecodeCase{R"({"a":1,"id":"x","b":[1,{"id":"nested"}],"c":{"id":"nested"}})", "x", ""},
        DecodeCase{R"({"id":"first","ID":"last"})", "last", ""},
        DecodeCase{R"({"ID":"first","id":"last"})", "last", ""},
        DecodeCase{R"({"id":"kept","id":null})", "kept", ""},
        DecodeCase{R"({"id":null})", "", ""},
        DecodeCase{R"({})", "", ""},
        DecodeCase{"null", "", ""},
        DecodeCase{" \t\r\n{\"id\":\"x\"} \n", "x", ""},
        DecodeCase{R"({"idx":"no","i d":"no"})", "", ""},
        DecodeCase{R"({"id":"x","id":1})", "", kNumberInField},
        DecodeCase{R"({"id":1})", "", kNumberInField},
        DecodeCase{R"({"id":1.5e3})", "", kNumberInField},
        DecodeCase{R"({"id":true})", "",
                   "json: cannot unmarshal bool into field tokenResponse.id of type string"},
        DecodeCase{R"({"id":{"a":"b"}})", "",
                   "json: cannot unmarshal object into field tokenResponse.id of type string"},
        DecodeCase{R"({"id":["x"]})", "",
                   "json: cannot unmarshal array into field tokenResponse.id of type string"},
        DecodeCase{R"("tok")", "", "json: cannot unmarshal string into value of type tokenResponse"},
        DecodeCase{"42", "", "json: cannot unmarshal number into value of type tokenResponse"},
        DecodeCase{"false", "", "json: cannot unmarshal bool into value of type tokenResponse"},
        DecodeCase{R"(["x"])", "", "json: cannot unmarshal array into value of type tokenResponse"},
        DecodeCase{"", "", "unexpected end of JSON input"},
        DecodeCase{"  ", "", "unexpected end of JSON input"},
        DecodeCase{R"({"id":"tok)", "", "unexpected end of JSON input"},
        DecodeCase{R"({"id":)", "", "unexpected end of JSON input"}};

TEST(TokenResponseDecoding, FollowsTheRules) {
  for (const DecodeCase& c : kTokenCases) {
    // Names the body in a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.body);
    tokenResponse reply;
    Status fault = decodeTokenResponse(c.body, reply);
    if (c.error.empty()) {
      ASSERT_FALSE(fault) << fault->message();
      EXPECT_EQ(reply.ID, c.id);
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->message(), c.error);
    }
  }
}

// Faults of syntax are described by the JSON reader in its own words; what
// matters is that they fail, and that a syntax fault wins over a wrong kind.
TEST(TokenResponseDecoding, MalformedTextFails) {
  // The bodies include a second value, trailing commas or letters, a raw control character and a
  // byte that is not UTF-8. The last two meet a wrong kind first: the array in [1, "x") and the
  // number in {"id":1} x are already recorded as type errors when the syntax fault turns up, and
  // the fault must still be the one reported.
  for (std::string body : {"{id:\"x\"}", R"({"id":"x"} {"id":"y"})", R"({"id":"x"}x)",
                           R"({"id":"x",})", "{\"id\":\"a\x01\"}", "{\"id\":\"\xff\"}",
                           R"([1, "x")", R"({"id":1} x)"}) {
    tokenResponse reply;
    Status fault = decodeTokenResponse(body, reply);
    ASSERT_TRUE(fault) << body;
    EXPECT_NE(fault->message(), "");
    EXPECT_EQ(fault->message().find("cannot unmarshal"), std::string::npos) << body;
  }
}

TEST(MessageDecoding, UsesTheCommandKey) {
  Message m;
  // Neither spelling equals the lower-case key exactly, yet both match with case ignored, so the
  // later "b" replaces "a".
  ASSERT_FALSE(decodeMessage(R"({"COMMAND":"a","Command":"b","other":"c"})", m));
  EXPECT_EQ(m.Command, "b");
  // The error text shows the key in lower case as the decoder was given it, not the member name
  // Command.
  Status fault = decodeMessage(R"({"command":7})", m);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->message(), "json: cannot unmarshal number into field Message.command of type string");
}

TEST(IsOneJSONValue, AcceptsExactlyOneValue) {
  for (std::string yes : {"{}", " [1,2] ", "\"x\"", "null", "-0.5e3", "true", "\t{\"a\":{\"b\":[]}}\r\n"})
    EXPECT_TRUE(isOneJSONValue(yes)) << yes;
  // Among these, "{} {}" holds two values, "01" has a leading zero, "tru" is a cut-off literal and
  // the last has an unescaped control character inside a string.
  for (std::string no : {"", " ", "SlideNext", "{", "{} {}", "01", "[1,]", "'x'", "{\"a\":1,}", "tru",
                         "\"a\x01\""})
    EXPECT_FALSE(isOneJSONValue(no)) << no;
}

}  // namespace
