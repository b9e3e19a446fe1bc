/*
 * Splits captured text into log messages and counts substrings.
 */
#include "testing/run_output.h"

#include <regex>

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without a final newline end is npos, and substr then takes the rest of the text.
    std::string line = text.substr(start, end - start);
    std::smatch m;
    std::string message = std::regex_match(line, m, stamped) ? m[1].str() : "?" + line;
    if (!message.starts_with("无法发送按键：")) lines.push_back(message);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
