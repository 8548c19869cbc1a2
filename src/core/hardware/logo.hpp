#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

/// The store logo: normalising a picked picture into the stored PNG, and the raster command that
/// prints it on a ticket.
namespace qor::hardware {

/// The largest stored logo PNG, and the upper bound of `max_bytes`.
inline constexpr std::int64_t MAX_INVOICE_LOGO_BYTES = 3 * 1024 * 1024;
inline constexpr std::int64_t MIN_LOGO_BYTES = 8;
inline constexpr std::array<unsigned char, 8> PNG_SIGNATURE { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };
/// The successive largest sides tried until the PNG fits `max_bytes`.
inline constexpr std::array<int, 3> LOGO_MAX_SIDES { 1080, 768, 512 };

/// Validates the picture at `source_path` (structure checked before decoding, at most 40,000,000
/// pixels), turns it upright by its camera orientation, scales it down (Lanczos) to at most 1080, then
/// 768, then 512 pixels a side until its smallest PNG fits `max_bytes`, and writes that PNG atomically to
/// `destination_path` (its folder made when missing). Returns the absolute destination. Throws
/// ValueError with the user's sentence ("Selecciona una imagen válida", "Límite de logo inválido", "La
/// imagen no tiene dimensiones válidas", "La imagen es demasiado grande", "El logo supera 3 MiB después
/// de optimizarlo", "No se pudo crear un PNG válido"), imaging::ImageError for a damaged or unknown
/// file, OSError for file failures; the destination is then untouched. Any thread.
std::filesystem::path normalize_logo_to_png(const std::filesystem::path& source_path,
    const std::filesystem::path& destination_path,
    std::int64_t max_bytes = MAX_INVOICE_LOGO_BYTES);

/// Printable dots across the paper: 576 from 76 mm up, else 384.
[[nodiscard]] int printable_dots(std::int64_t paper_mm) noexcept;

/// The widest logo in dots: printable x percent / 100 truncated, capped at the printable width, at
/// least 64. Throws ValueError for a percent that is not finite.
[[nodiscard]] int logo_max_width(std::int64_t paper_mm, double percent);

/// The tallest logo in dots, and the grey level below which a dot prints black.
inline constexpr int LOGO_MAX_HEIGHT = 240;
inline constexpr int LOGO_BLACK_BELOW = 180;

/// GS v 0 of the logo file fitted (never enlarged) into `max_width` x 240 dots: transparency laid over
/// white, grey, black below 180, then a line feed. Empty when the file is missing, damaged, above
/// 40,000,000 pixels (checked from its header before any pixel is allocated) or fails in any way: a
/// ticket never fails for its logo. Any thread.
[[nodiscard]] std::string logo_raster_command(const std::filesystem::path& logo_path, int max_width) noexcept;

} // namespace qor::hardware
