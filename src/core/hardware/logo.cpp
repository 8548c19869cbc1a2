/*
 * Handles the store logo at two moments: when it is picked and when it is printed.
 * normalize_logo_to_png checks, scales and re-encodes the picture into the stored file, and
 * reports problems by throwing. For a ticket, logo_max_width turns the paper width and percent
 * into dots, and logo_raster_command fits the file into them and returns the printer bytes, or
 * nothing on failure.
 */
#include "core/hardware/logo.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/hardware/escpos.hpp"
#include "core/hardware/values.hpp"
#include "core/imaging/imaging.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"

namespace qor::hardware {

namespace {

std::filesystem::path absolute_of(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path result = std::filesystem::absolute(path, error);
    // When the system cannot resolve the path it is used as given, and the checks that follow
    // decide.
    return error ? path : result;
}

} // namespace

std::filesystem::path normalize_logo_to_png(
    const std::filesystem::path& source_path, const std::filesystem::path& destination_path, std::int64_t max_bytes)
{
    const std::filesystem::path source = absolute_of(source_path);
    const std::filesystem::path destination = absolute_of(destination_path);
    std::error_code error;
    if (source_path.empty() || !std::filesystem::is_regular_file(source, error)) {
        throw ValueError("Selecciona una imagen válida");
    }
    if (max_bytes < MIN_LOGO_BYTES || max_bytes > MAX_INVOICE_LOGO_BYTES) {
        throw ValueError("Límite de logo inválido");
    }
    const std::filesystem::path folder = destination.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw_os_error(error.value(), "No se pudo crear la carpeta del logo");
        }
    }

    const std::string bytes = imaging::read_image_file(source);
    // Must come before decode, so that a malformed file is refused before its pixels are expanded.
    imaging::verify_structure(bytes);
    QImage image = imaging::decode(bytes, imaging::DecodeOptions { .apply_orientation = true });
    image = imaging::downscale_to_fit(image, LOGO_MAX_SIDES[0], LOGO_MAX_SIDES[0]);

    std::string png;
    bool fits = false;
    // Tries the largest size first and stops at the first PNG that fits. Each reduction starts
    // from the image already reduced: 2000 x 1000 becomes 1080 x 540, then 768 x 384, then 512 x
    // 256. A picture already within a side is not scaled for it.
    for (const int side : LOGO_MAX_SIDES) {
        if (std::max(image.width(), image.height()) > side) {
            image = imaging::downscale_to_fit(image, side, side);
        }
        png = imaging::encode_png(image);
        if (static_cast<std::int64_t>(png.size()) <= max_bytes) {
            fits = true;
            break;
        }
    }
    if (!fits) {
        throw ValueError("El logo supera 3 MiB después de optimizarlo");
    }
    // Checked before the write, so output that is not a PNG cannot replace the logo already
    // stored.
    if (png.size() < PNG_SIGNATURE.size() || std::memcmp(png.data(), PNG_SIGNATURE.data(), PNG_SIGNATURE.size()) != 0) {
        throw ValueError("No se pudo crear un PNG válido");
    }
    // Written whole or not at all: a failed write leaves the previous logo in place.
    atomic_write(destination, png);
    return destination;
}

int printable_dots(std::int64_t paper_mm) noexcept
{
    return paper_mm >= 76 ? 576 : 384;
}

int logo_max_width(std::int64_t paper_mm, double percent)
{
    if (!std::isfinite(percent)) {
        throw ValueError(std::string(MSG_BAD_LOGO_WIDTH));
    }
    const int printable = printable_dots(paper_mm);
    // The percent loses its fraction first: 55.9 on 80 mm paper counts as 55, and 576 x 55 / 100 =
    // 316.8 gives 316 dots. On 58 mm paper 5 percent gives 19 dots, which the minimum raises to
    // 64.
    const double wanted = std::trunc(printable * std::trunc(percent) / 100.0);
    return static_cast<int>(std::max(64.0, std::min(static_cast<double>(printable), wanted)));
}

std::string logo_raster_command(const std::filesystem::path& logo_path, int max_width) noexcept
{
    try {
        std::error_code error;
        if (logo_path.empty() || !std::filesystem::is_regular_file(logo_path, error)) {
            return {};
        }
        const std::string bytes = imaging::read_image_file(logo_path);
        // A stored logo has no camera orientation to honour; other files print as stored.
        const QImage decoded = imaging::decode(bytes, imaging::DecodeOptions { .apply_orientation = false });
        // Transparency is laid over white before the grey step, so clear areas end up above the
        // black threshold and stay unprinted.
        const QImage grey = imaging::to_grey(imaging::composite_over_white(decoded));
        const QImage fitted = imaging::downscale_to_fit(grey, max_width, LOGO_MAX_HEIGHT);
        return raster_command(imaging::threshold_to_bits(fitted, LOGO_BLACK_BELOW));
    } catch (...) {
        // Whatever goes wrong with the picture (unreadable, damaged, out of memory), the ticket still prints.
        return {};
    }
}

} // namespace qor::hardware
