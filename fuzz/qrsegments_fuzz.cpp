// The pairing address, which holds the token from the service, cut into QR
// code segments and encoded. The first input byte picks the version whose
// class sets the cost of each segment.
#include <cstdint>
#include <string>

#include "console/qrcode.h"
#include "console/qrsegments.h"
#include "fuzz_support.h"

namespace {

bool fits(SegmentMode mode, char c) {
  switch (mode) {
    case SegmentMode::numeric: return c >= '0' && c <= '9';
    case SegmentMode::alphanumeric:
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
             std::string_view(" $%*+-./:").find(c) != std::string_view::npos;
    case SegmentMode::byte: return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int version = data[0] % 40 + 1;
  std::string_view content = asText(data + 1, size - 1);

  auto segments = splitIntoSegments(content, version);
  if (segments) {
    std::string joined;
    for (const Segment& s : *segments) {
      expect(!s.text.empty(), "no empty segment");
      for (char c : s.text) expect(fits(s.mode, c), "each character fits its segment's mode");
      expect(segmentBits(s.mode, s.text.size(), version).has_value(), "each segment can be stated");
      joined += s.text;
    }
    expect(joined == content, "the segments carry the content in order");
  }

  auto symbol = encodeSymbol(content);
  if (symbol) {
    const std::size_t side = symbol->size();
    expect(side >= 4 * 1 + 25 && side <= 4 * 40 + 25 && (side - 25) % 4 == 0,
           "a symbol is the square of a version");
    for (const auto& row : *symbol) expect(row.size() == side, "a symbol is square");
    auto rows = symbolRows(*symbol);
    expect(rows && rows->size() == (side + 1) / 2, "two module rows per text row");
  }
  return 0;
}
