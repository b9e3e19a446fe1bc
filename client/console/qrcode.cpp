#include "console/qrcode.h"

#include <qrcodegen.hpp>

#include <cstdint>
#include <exception>
#include <utility>

#include "console/qrsegments.h"

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr int quietZone = 4;

// The versions that share one set of count field widths, smallest first.
struct VersionClass {
  int first;
  int last;
};
constexpr VersionClass versionClasses[] = {{1, 9}, {10, 26}, {27, 40}};

std::vector<QrSegment> librarySegments(const std::vector<Segment>& segments) {
  std::vector<QrSegment> out;
  for (const Segment& s : segments) {
    switch (s.mode) {
      case SegmentMode::numeric:
        out.push_back(QrSegment::makeNumeric(s.text.c_str()));
        break;
      case SegmentMode::alphanumeric:
        out.push_back(QrSegment::makeAlphanumeric(s.text.c_str()));
        break;
      case SegmentMode::byte:
        out.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(s.text.begin(), s.text.end())));
        break;
    }
  }
  return out;
}

ModuleMatrix withQuietZone(const QrCode& symbol) {
  const int side = symbol.getSize() + 2 * quietZone;
  ModuleMatrix matrix(side, std::vector<bool>(side));
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) {
      // getModule takes (x, y) and answers light outside the symbol.
      matrix[row][column] = symbol.getModule(column - quietZone, row - quietZone);
    }
  }
  return matrix;
}

}  // namespace

Result<ModuleMatrix> encodeSymbol(std::string_view content) {
  if (content.empty()) return std::unexpected(Error("no data to encode"));
  // Each class of versions gets its own segments, since the count field widths
  // change what is cheapest; the first class with a version that holds them
  // wins. When none does, the last class's reason is the one reported.
  Error failure("content too long to encode");
  try {
    for (const VersionClass& versions : versionClasses) {
      const auto segments = splitIntoSegments(content, versions.first);
      if (!segments) {
        failure = segments.error();
        continue;
      }
      try {
        return withQuietZone(QrCode::encodeSegments(librarySegments(*segments), QrCode::Ecc::MEDIUM,
                                                    versions.first, versions.last, -1, false));
      } catch (const qrcodegen::data_too_long&) {
        failure = Error("content too long to encode");
      }
    }
  } catch (const std::exception& e) {
    // Not expected for segments built as above; reported rather than thrown on.
    return std::unexpected(Error(e.what()));
  }
  return std::unexpected(failure);
}

Result<std::vector<std::string>> symbolRows(const ModuleMatrix& matrix) {
  const std::size_t n = matrix.size();
  if (n == 0) return std::unexpected(Error("二维码矩阵为空"));
  std::vector<std::string> rows;
  rows.reserve(n / 2 + 1);
  for (std::size_t r = 0; r < n; r += 2) {
    std::string line;
    for (std::size_t c = 0; c < n; ++c) {
      const bool top = matrix[r][c];
      const bool bottom = r + 1 < n && matrix[r + 1][c];
      line += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

Result<std::vector<std::string>> renderQRCode(std::string_view content) {
  auto matrix = encodeSymbol(content);
  if (!matrix) return std::unexpected(Error::wrap("生成二维码失败：", std::move(matrix.error())));
  return symbolRows(*matrix);
}
