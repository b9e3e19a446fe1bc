// Placeholder until the QR code encoder lands.
#include "console/qrcode.h"

Status renderQRCode(std::string_view) { return std::nullopt; }
