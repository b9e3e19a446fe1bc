/*
 * Compares the complete output of renderScreen with a string spelled out for each case, so a
 * missing, extra or misplaced byte fails. The cases cover a first screen, empty fields, a log of
 * eight entries and control characters in the address and log.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

namespace {

const std::string kClear = "\x1b[2J\x1b[H";
// Unlike the renderer's own rule, this one carries its line feed, so the expected strings add none
// after it.
std::string rule() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "\u2500";
  return s + "\n";
}

}  // namespace

TEST(RenderScreen, DrawsEachItemInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> qr;
    std::string url;
    std::vector<std::string> log;
    std::string want;
  } cases[] = {
      {"first screen", {"\u2588\u2580 ", " \u2584\u2588"}, "http://h/slide/t", {},
       kClear + "\u2588\u2580 \n \u2584\u2588\n\n扫码网址: http://h/slide/t\n" + rule() +
           "实时指令:\n"},
      {"empty QR rows and address", {}, "", {},
       kClear + "\n扫码网址: \n" + rule() + "实时指令:\n"},
      {"full log, oldest first",
       {},
       "u",
       {"[1] a", "[2] b", "[3] c", "[4] d", "[5] e", "[6] f", "[7] g", "[8] h"},
       kClear + "\n扫码网址: u\n" + rule() +
           "实时指令:\n[1] a\n[2] b\n[3] c\n[4] d\n[5] e\n[6] f\n[7] g\n[8] h\n"},
      {"controls from the network are escaped",
       {},
       "u/slide/\x1b[31m",
       {"[09:05:07] 未知命令：\x1b]0;x\x07"},
       kClear + "\n扫码网址: u/slide/\\x1b[31m\n" + rule() +
           "实时指令:\n[09:05:07] 未知命令：\\x1b]0;x\\x07\n"},
  };
  // The case name is printed on a mismatch, as the screens themselves are long.
  for (const Case& c : cases) {
    ScreenModel model{.slideURL = c.url, .qrCodeLines = c.qr, .commandLog = c.log};
    EXPECT_EQ(renderScreen(model), c.want) << c.name;
  }
}
