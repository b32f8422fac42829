/*
 * Encodes bytes with libqrencode and copies the resulting modules into a vector, so that the
 * library's own object can be freed before returning.
 */
#include "platform/image/QrCode.hpp"

#include <qrencode.h>

std::optional<QrCode> QrCode::encode(std::string_view bytes, Level level) {
  if (bytes.empty()) return std::nullopt;
  QRecLevel qrLevel = QR_ECLEVEL_M;
  switch (level) {
    case Level::L: qrLevel = QR_ECLEVEL_L; break;
    case Level::M: qrLevel = QR_ECLEVEL_M; break;
    case Level::Q: qrLevel = QR_ECLEVEL_Q; break;
    case Level::H: qrLevel = QR_ECLEVEL_H; break;
  }
  // Version 0 lets the library choose the size.
  QRcode* code = QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0, qrLevel);
  if (!code) return std::nullopt;
  QrCode out;
  out.size = code->width;
  out.modules.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  // Bit 0 is the dark flag; the higher bits tell the module's role and are masked off.
  for (std::size_t i = 0; i < out.modules.size(); ++i) out.modules[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return out;
}
