// The pairing address as a QR code drawn with block characters.
#pragma once

#include <string_view>

#include "main/error.h"

// Encodes `content` (UTF-8) as a QR code at error-correction level M, in the
// smallest version that holds it, with a 4-module quiet zone, and replaces
// qrCodeLines with its rows: one character per module column, two module rows
// per text row ("█" both dark, "▀" upper dark, "▄" lower dark, " " both
// light). On failure qrCodeLines is left as it was and the error is
// "生成二维码失败：" wrapping the encoder's message, or "二维码矩阵为空".
Status renderQRCode(std::string_view content);
