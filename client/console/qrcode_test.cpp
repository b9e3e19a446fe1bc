#include "console/qrcode.h"

#include <gtest/gtest.h>
#include <zbar.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>


namespace {

const std::string kFull = "█";
const std::string kUpper = "▀";
const std::string kLower = "▄";
const std::string kBlank = " ";

std::string digits(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

std::string lowerCase(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// The characters of a UTF-8 row, each as its own string.
std::vector<std::string> charactersOf(const std::string& row) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < row.size();) {
    const auto lead = static_cast<unsigned char>(row[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.push_back(row.substr(i, length));
    i += length;
  }
  return out;
}

// The module matrix that text rows draw, checking on the way that the rows
// have the shape a symbol's rows must have. Empty when they do not.
ModuleMatrix modulesOf(const std::vector<std::string>& rows) {
  if (rows.empty()) {
    ADD_FAILURE() << "no rows";
    return {};
  }
  const std::size_t n = charactersOf(rows[0]).size();
  EXPECT_EQ(n % 2, 1u) << "a symbol with its quiet zone has an odd side";
  EXPECT_EQ(rows.size(), (n + 1) / 2);
  ModuleMatrix matrix(n, std::vector<bool>(n));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto characters = charactersOf(rows[r]);
    if (characters.size() != n) {
      ADD_FAILURE() << "row " << r << " has " << characters.size() << " characters, not " << n;
      return {};
    }
    for (std::size_t c = 0; c < n; ++c) {
      const std::string& ch = characters[c];
      const bool top = ch == kFull || ch == kUpper;
      const bool bottom = ch == kFull || ch == kLower;
      if (!top && !bottom && ch != kBlank) {
        ADD_FAILURE() << "row " << r << " column " << c << " holds \"" << ch << "\"";
        return {};
      }
      matrix[2 * r][c] = top;
      if (2 * r + 1 < n) {
        matrix[2 * r + 1][c] = bottom;
      } else if (bottom) {
        ADD_FAILURE() << "the last row pairs the last module row with light, got \"" << ch << "\"";
      }
    }
  }
  return matrix;
}

bool quietZoneIsLight(const ModuleMatrix& matrix) {
  const std::size_t n = matrix.size();
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const bool inQuietZone = r < 4 || c < 4 || r >= n - 4 || c >= n - 4;
      if (inQuietZone && matrix[r][c]) return false;
    }
  }
  return true;
}

// The error-correction level that the format information next to the top
// left finder pattern states: its two highest bits, read left to right along
// module row 8 of the symbol, after the format mask 1 0 is taken off.
char errorCorrectionLevel(const ModuleMatrix& matrix) {
  const bool high = matrix[4 + 8][4 + 0] != true;
  const bool low = matrix[4 + 8][4 + 1] != false;
  return high ? (low ? 'Q' : 'H') : (low ? 'L' : 'M');
}

// What zbar reads from the matrix drawn as a grey image, black modules on
// white, `scale` pixels per module. The bytes are returned as found in the
// symbol, without any character set conversion.
std::string decode(const ModuleMatrix& matrix, unsigned scale = 4) {
  using namespace zbar;  // the C API, which zbar.h wraps in a namespace for C++
  const unsigned side = static_cast<unsigned>(matrix.size()) * scale;
  std::vector<std::uint8_t> pixels(std::size_t{side} * side);
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      pixels[std::size_t{y} * side + x] = matrix[y / scale][x / scale] ? 0 : 255;
    }
  }
  std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
      zbar_image_scanner_create(), zbar_image_scanner_destroy);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> image(zbar_image_create(),
                                                                     zbar_image_destroy);
  zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image.get(), side, side);
  zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
  if (zbar_scan_image(scanner.get(), image.get()) != 1) return "<no single symbol found>";
  const zbar_symbol_t* symbol = zbar_image_first_symbol(image.get());
  return std::string(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
}

// The version of a symbol whose matrix, quiet zone included, has side `n`.
int versionOf(std::size_t n) { return (static_cast<int>(n) - 25) / 4; }

// The rows renderQRCode gives for `content`; empty when it fails.
std::vector<std::string> rendered(const std::string& content) {
  auto rows = renderQRCode(content);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows.value_or(std::vector<std::string>{});
}

}  // namespace

TEST(RenderQRCode, RowsDecodeBackToTheContent) {
  struct Case {
    const char* name;
    std::string content;
    int version;  // 0: not checked here
  } cases[] = {
      {"short address", "http://h/s/t", 1},
      {"14 bytes, the most version 1 holds as bytes", "https://a.b/cd", 1},
      {"typical address", "https://clicker.example.org/slide/Zq3xK9bT0vLm2RwYc7HnPd", 4},
      {"digits only", "31415926535897932384626433832795028841971", 2},
      {"upper case and digits", "HTTPS://CLICKER.EXAMPLE.ORG/SLIDE/ABC123XYZ789", 3},
      {"mixed runs", "Slide 12: NEXT 0123456789012345678901 page/ABC-42 x", 0},
      {"Chinese text", "演示遥控：下一页 https://例子.中国/slide/令牌", 0},
      {"2,331 bytes, the most version 40 holds as bytes", lowerCase(2331), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = rendered(c.content);
    const ModuleMatrix matrix = modulesOf(rows);
    ASSERT_FALSE(matrix.empty());
    if (c.version != 0) {
      EXPECT_EQ(versionOf(matrix.size()), c.version);
    }
    EXPECT_EQ(matrix.size() % 4, 1u);
    EXPECT_TRUE(quietZoneIsLight(matrix));
    // Never raised above M, though several of these would fit a higher level.
    EXPECT_EQ(errorCorrectionLevel(matrix), 'M');
    EXPECT_EQ(decode(matrix), c.content);
  }
}

TEST(RenderQRCode, FourteenBytesGiveVersionOneRows) {
  const auto rows = rendered("https://a.b/cd");
  ASSERT_EQ(rows.size(), 15u);
  const std::string blanks(29, ' ');
  // Quiet zone: two blank rows above and below the symbol's 21 module rows,
  // 4 blank columns at each side.
  EXPECT_EQ(rows[0], blanks);
  EXPECT_EQ(rows[1], blanks);
  EXPECT_EQ(rows[13], blanks);
  EXPECT_EQ(rows[14], blanks);
  for (std::size_t r = 2; r < 13; ++r) {
    const auto characters = charactersOf(rows[r]);
    ASSERT_EQ(characters.size(), 29u) << r;
    for (std::size_t c : {0, 1, 2, 3, 25, 26, 27, 28}) EXPECT_EQ(characters[c], " ") << r << "," << c;
  }
  // The top row of the finder patterns: 7 dark modules in the upper half.
  EXPECT_EQ(charactersOf(rows[2])[4], kFull);
  // The symbol's bottom module row pairs with the quiet zone.
  for (const std::string& ch : charactersOf(rows[12])) EXPECT_TRUE(ch == kUpper || ch == kBlank);
}

TEST(RenderQRCode, ChoosesTheSmallestVersionThatHoldsTheSegments) {
  // Level M data capacity: version 1 128 bits, 2 224, 3 352, 9 1456, 10 1728,
  // 40 18672.
  struct Case {
    const char* name;
    std::string content;
    int version;
  } cases[] = {
      // Byte "a" (20 bits) + 28 digits (4 + 10 + 94) = 128; as one byte
      // segment it would take 244 bits, version 3.
      {"byte and digits fill version 1", "a" + digits(28), 1},
      {"one digit more", "a" + digits(29), 2},
      // 20 letters (4 + 9 + 110) + 20 digits (4 + 10 + 67) + byte "x" (20) = 224.
      {"three modes fill version 2", "ABCDEFGHIJKLMNOPQRST" + digits(20) + "x", 2},
      {"one digit more in three modes", "ABCDEFGHIJKLMNOPQRST" + digits(21) + "x", 3},
      // 180 bytes take 4 + 8 + 1440 bits; 181 no longer fit version 9, and
      // from version 10 on the byte count is 16 bits wide.
      {"bytes fill version 9", lowerCase(180), 9},
      {"one byte more crosses into version 10", lowerCase(181), 10},
      // 4 + 14 + 18650 + 4 bits.
      {"digits fill version 40", digits(5596), 40},
  };
  for (const Case& c : cases) {
    const auto matrix = encodeSymbol(c.content);
    ASSERT_TRUE(matrix.has_value()) << c.name << ": " << matrix.error().message();
    EXPECT_EQ(versionOf(matrix->size()), c.version) << c.name;
  }
}

TEST(RenderQRCode, EncoderErrorsAreWrapped) {
  struct Case {
    const char* name;
    std::string content;
    std::string encoderMessage;
  } cases[] = {
      {"empty", "", "no data to encode"},
      {"one byte over version 40", lowerCase(2332), "content too long to encode"},
      {"one digit over version 40", digits(5597), "content too long to encode"},
      {"longest byte count", lowerCase(65535), "content too long to encode"},
      {"byte count too long", lowerCase(65536), "length too long to be represented"},
      {"digit count too long", digits(16384), "length too long to be represented"},
      {"alphanumeric count too long", std::string(8192, 'A'), "length too long to be represented"},
  };
  for (const Case& c : cases) {
    const auto rows = renderQRCode(c.content);
    ASSERT_FALSE(rows.has_value()) << c.name;
    EXPECT_EQ(rows.error().message(), "生成二维码失败：" + c.encoderMessage) << c.name;
    ASSERT_NE(rows.error().cause(), nullptr) << c.name;
    EXPECT_EQ(rows.error().cause()->message(), c.encoderMessage) << c.name;
  }
}

TEST(SymbolRows, PairsModuleRows) {
  struct Case {
    const char* name;
    ModuleMatrix matrix;
    std::vector<std::string> want;
  } cases[] = {
      {"one module", {{true}}, {kUpper}},
      {"even side: no unpaired row", {{true, false}, {true, true}}, {kFull + kLower}},
      {"odd side: last row paired with light",
       {{true, false, true}, {false, false, true}, {true, true, false}},
       {kUpper + kBlank + kFull, kUpper + kUpper + kBlank}},
      {"all light", {{false, false}, {false, false}}, {"  "}},
  };
  for (const Case& c : cases) {
    const auto rows = symbolRows(c.matrix);
    ASSERT_TRUE(rows.has_value()) << c.name;
    EXPECT_EQ(*rows, c.want) << c.name;
  }
}

TEST(SymbolRows, EmptyMatrixFails) {
  const auto rows = symbolRows({});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "二维码矩阵为空");
  EXPECT_EQ(rows.error().cause(), nullptr);
}
