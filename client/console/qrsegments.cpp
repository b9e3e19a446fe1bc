/*
 * Finds a short way to divide a text among the QR modes. splitIntoSegments prices the whole
 * content as one segment, cuts it into single-mode runs, merges those greedily from left to right,
 * and returns the cheaper of the two results, the single segment winning a tie. Each price comes
 * from segmentBits; where its result is absent, the whole content is refused, while a run or
 * merged segment counts as dearer than any number.
 */
#include "console/qrsegments.h"

#include <algorithm>
#include <utility>

namespace {

SegmentMode modeOf(char c) {
  if (c >= '0' && c <= '9') return SegmentMode::numeric;
  if ((c >= 'A' && c <= 'Z') || std::string_view(" $%*+-./:").find(c) != std::string_view::npos)
    return SegmentMode::alphanumeric;
  return SegmentMode::byte;
}

// Width of the character count field, by mode and by version class.
int countFieldBits(SegmentMode mode, int version) {
  // Rows are indexed by the enumerator's value, so they must keep the order in which SegmentMode
  // declares the modes.
  static constexpr int widths[3][3] = {
      {10, 12, 14},  // numeric
      {9, 11, 13},   // alphanumeric
      {8, 16, 16},   // byte
  };
  const int versionClass = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  return widths[static_cast<int>(mode)][versionClass];
}

// Sum of the segments' bits; absent when one of them cannot be represented.
std::optional<std::size_t> totalBits(const std::vector<Segment>& segments, int version) {
  std::size_t total = 0;
  for (const Segment& s : segments) {
    const auto bits = segmentBits(s.mode, s.text.size(), version);
    if (!bits) return std::nullopt;
    total += *bits;
  }
  return total;
}

// Maximal runs of bytes that share their narrowest mode.
std::vector<Segment> cutIntoRuns(std::string_view content) {
  std::vector<Segment> runs;
  for (char c : content) {
    const SegmentMode mode = modeOf(c);
    if (runs.empty() || runs.back().mode != mode) runs.push_back({mode, ""});
    runs.back().text += c;
  }
  return runs;
}

std::vector<Segment> mergeRuns(std::vector<Segment> runs, int version) {
  std::vector<Segment> merged;
  std::size_t next = 0;
  while (next < runs.size()) {
    Segment segment = std::move(runs[next++]);
    for (; next < runs.size() && runs[next].mode <= segment.mode; ++next) {
      const Segment& run = runs[next];
      // Priced afresh each round because the segment grows. At version 1, "ABC" (30 bits) and
      // "123" (24) join for 46; "DEF" (30) then joins those six for 63 against 76.
      const auto joined = segmentBits(segment.mode, segment.text.size() + run.text.size(), version);
      const auto first = segmentBits(segment.mode, segment.text.size(), version);
      const auto second = segmentBits(run.mode, run.text.size(), version);
      // A segment whose count cannot be represented costs more than any that can.
      const bool shorter = joined && (!first || !second || *joined < *first + *second);
      if (!shorter) break;
      segment.text += run.text;
    }
    merged.push_back(std::move(segment));
  }
  return merged;
}

}  // namespace

std::optional<std::size_t> segmentBits(SegmentMode mode, std::size_t count, int version) {
  const int countBits = countFieldBits(mode, version);
  // An 8-bit field states at most 255, so 256 is refused. This also keeps count below 65536, so
  // the products below cannot overflow.
  if (count >= (std::size_t{1} << countBits)) return std::nullopt;
  std::size_t dataBits = 0;
  switch (mode) {
    case SegmentMode::numeric:  // 10 bits per 3 digits, 4 or 7 for the rest
      dataBits = count / 3 * 10 + (count % 3 == 0 ? 0 : count % 3 == 1 ? 4 : 7);
      break;
    case SegmentMode::alphanumeric:  // 11 bits per 2 characters, 6 for the rest
      dataBits = count / 2 * 11 + count % 2 * 6;
      break;
    case SegmentMode::byte:
      dataBits = count * 8;
      break;
  }
  return 4 + countBits + dataBits;
}

Result<std::vector<Segment>> splitIntoSegments(std::string_view content, int version) {
  SegmentMode widest = SegmentMode::numeric;
  for (char c : content) widest = std::max(widest, modeOf(c));
  const auto wholeBits = segmentBits(widest, content.size(), version);
  if (!wholeBits) return std::unexpected(Error("length too long to be represented"));

  std::vector<Segment> segments = mergeRuns(cutIntoRuns(content), version);
  const auto segmentsBits = totalBits(segments, version);
  // Merging never widens a segment, so "1a" stays as two for 38 bits until this comparison picks
  // one byte segment of 28. Empty content passes through as no segments, since 14 bits exceed 0.
  if (!segmentsBits || *wholeBits <= *segmentsBits)
    return std::vector<Segment>{{widest, std::string(content)}};
  return segments;
}
