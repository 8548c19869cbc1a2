#pragma once

#include <QImage>

#include <string>
#include <string_view>

/// The QR images of the access screen: drawn in memory, never written to a file.
namespace qor::local_qr {

/// Pixels per module side.
inline constexpr int MODULE_PIXELS = 8;
/// Light modules around the symbol on every side.
inline constexpr int QUIET_ZONE_MODULES = 3;

/// The payload as a QR Code symbol (error correction M, smallest version that holds it), each module
/// 8 by 8 pixels, a quiet zone of 3 modules, dark modules black and everything else white. The image is
/// (modules per side + 6) * 8 pixels square. Throws ValueError for an empty payload or one too long for
/// any symbol. Any thread.
[[nodiscard]] QImage make_access_qr_image(std::string_view payload);

/// `make_access_qr_image` encoded as PNG bytes.
[[nodiscard]] std::string make_access_qr_png(std::string_view payload);

/// Standard base64 (padded, no line breaks) of `make_access_qr_png`.
[[nodiscard]] std::string make_access_qr_base64(std::string_view payload);

} // namespace qor::local_qr
