// How a text is cut into QR code segments: runs of numeric, alphanumeric and
// byte mode, merged where that makes the bit stream shorter. Only these three
// modes are used; there is no ECI designator and no Kanji mode, and byte mode
// carries the text's UTF-8 bytes unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Segment modes, narrowest first: numeric holds "0" to "9"; alphanumeric
// also "A" to "Z" and " $%*+-./:"; byte holds any byte.
enum class SegmentMode { numeric, alphanumeric, byte };

struct Segment {
  SegmentMode mode;
  std::string text;  // the bytes of the content this segment carries

  bool operator==(const Segment&) const = default;
};

// Bits that `count` characters (bytes in byte mode) take as one segment in a
// symbol of `version` (1 to 40): the 4-bit mode indicator, the character
// count and the data. Absent when the count field, 8 to 16 bits wide by mode
// and by version class (1 to 9, 10 to 26, 27 to 40), cannot state `count`.
std::optional<std::size_t> segmentBits(SegmentMode mode, std::size_t count, int version);

// The segments that carry `content`, in order, for a symbol whose version is
// in the same class as `version` (the class sets the count field widths and
// so the cost of each choice). The content is cut into runs of one mode; a
// run absorbs the runs that follow it while their mode is the same or
// narrower and the joined segment takes strictly fewer bits than the two
// apart. The whole content as one segment in the widest mode it needs is
// returned instead whenever that takes no more bits than the merged runs.
// Empty content gives no segments. Fails with "length too long to be
// represented" when the content is longer than the count field of that widest
// mode can state in this class.
Result<std::vector<Segment>> splitIntoSegments(std::string_view content, int version);
