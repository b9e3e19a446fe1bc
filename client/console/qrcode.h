// The pairing address as a QR code drawn with block characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Encodes `content` (UTF-8) as a QR code at error-correction level M, in the
// smallest version that holds it, with a 4-module quiet zone, and returns its
// rows (the screen's qrCodeLines): one character per module column, two
// module rows per text row ("█" both dark, "▀" upper dark, "▄" lower dark, " "
// both light). The error is "生成二维码失败：" wrapping the encoder's message,
// or "二维码矩阵为空".
Result<std::vector<std::string>> renderQRCode(std::string_view content);

// The two steps of renderQRCode, apart so that each can be tested alone.

// Modules of a symbol, row 0 at the top, column 0 at the left; true is dark.
using ModuleMatrix = std::vector<std::vector<bool>>;

// The symbol for `content` at level M with boost off, of the smallest version
// (1 to 40) that holds its segments (see qrsegments.h), automatic mask, and
// 4 light modules of quiet zone on every side: a square of 4 × version + 25
// modules. Fails with the encoder's message: "no data to encode" for empty
// content, "length too long to be represented" when the content is longer
// than the count field of versions 27 to 40 can state in the widest mode it
// needs, "content too long to encode" when no version holds it.
Result<ModuleMatrix> encodeSymbol(std::string_view content);

// The text rows of a square `matrix` of side n: (n + 1) / 2 rows of n
// characters, row r pairing module rows 2r and 2r + 1, a missing last module
// row counting as light. Fails with "二维码矩阵为空" when the matrix has no rows.
Result<std::vector<std::string>> symbolRows(const ModuleMatrix& matrix);
