#pragma once

#include <QImage>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

/// QR codes of the program: the access screen's images, the record codes that identify a product, a
/// telephone, a repair or a sale, and the QR images the screens draw or save for them.
namespace qor::local_qr {

/// Pixels per module side of the access screen's QR.
inline constexpr int MODULE_PIXELS = 8;
/// Light modules around the access screen's symbol on every side.
inline constexpr int QUIET_ZONE_MODULES = 3;

/// The payload as a QR Code symbol (error correction M, smallest version that holds it, the bytes taken
/// as they are), each module `module_pixels` square, `quiet_zone_modules` light modules on every side,
/// dark modules black and everything else white: (modules per side + 2 * quiet zone) * module_pixels
/// pixels square, 8-bit grey. Throws ValueError for an empty payload, one too long for any symbol, a
/// module size outside 1..64 or a quiet zone outside 0..16. Any thread.
[[nodiscard]] QImage make_qr_image(std::string_view payload, int module_pixels, int quiet_zone_modules);

/// `make_qr_image` encoded as PNG bytes. Throws as it does, and RuntimeError when encoding fails.
[[nodiscard]] std::string make_qr_png(std::string_view payload, int module_pixels, int quiet_zone_modules);

/// The access screen's QR: `make_qr_image` with MODULE_PIXELS and QUIET_ZONE_MODULES.
[[nodiscard]] QImage make_access_qr_image(std::string_view payload);

/// `make_access_qr_image` encoded as PNG bytes.
[[nodiscard]] std::string make_access_qr_png(std::string_view payload);

/// Standard base64 (padded, no line breaks) of `make_access_qr_png`.
[[nodiscard]] std::string make_access_qr_base64(std::string_view payload);

/// The relative file name under which a record's QR image is kept: "qrs/qr_<id>.png". Identifiers come
/// from phones and may be any text, so every character other than an ASCII letter, digit, "-" or "_"
/// becomes "_", and the name part is cut to 80 characters; an identifier with nothing left is "_".
/// The result never leaves the "qrs" folder.
[[nodiscard]] std::filesystem::path qr_file_name(std::string_view record_id);

/// Writes the PNG of `payload` atomically to `base_dir` / `qr_file_name(record_id)` (the folder is
/// made when missing) and returns that path. Throws as `make_qr_png` and OSError for file failures.
std::filesystem::path save_qr_png(const std::filesystem::path& base_dir,
    std::string_view record_id,
    std::string_view payload,
    int module_pixels = MODULE_PIXELS,
    int quiet_zone_modules = QUIET_ZONE_MODULES);

// Record codes.

/// URI scheme of the local form.
inline constexpr std::string_view SCHEME = "qor-rarorive";
/// Record kinds that have a code.
inline constexpr std::array<std::string_view, 4> SUPPORTED_RESOURCES { "product", "phone", "equipment", "sale" };
/// Prefixes of the mobile form, in the order they are tried, with the kind each stands for.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> MOBILE_PREFIXES { {
    { "QOR-REPAIR:", "equipment" },
    { "QOR-SALE:", "sale" },
} };

/// Format names of a parsed code.
inline constexpr std::string_view FORMAT_MOBILE = "mobile";
inline constexpr std::string_view FORMAT_LOCAL_URI = "legacy-windows";

/// A record code read back: kind, identifier and the form it was written in.
struct LocalQrRecord
{
    std::string resource_type;
    std::string record_id;
    std::string format;

    bool operator==(const LocalQrRecord&) const = default;
};

/// The code of a record: "QOR-REPAIR:" or "QOR-SALE:" and the canonical UUID for "equipment" and
/// "sale"; "qor-rarorive://local/<kind>/<percent-encoded id>" for "product" and "phone". The kind is
/// trimmed and lower-cased, the identifier trimmed. Throws ValueError with the user's sentence for an
/// unsupported kind, an empty identifier or a repair/sale identifier that is not a UUID. Any thread.
[[nodiscard]] std::string build_local_record_uri(std::string_view resource_type, std::string_view record_id);
[[nodiscard]] std::string build_repair_qr(std::string_view record_id);
[[nodiscard]] std::string build_sale_qr(std::string_view record_id);

/// Reads a scanned code of either form (prefixes in any letter case). Throws ValueError with the user's
/// sentence when the text is not a code of this program. Any thread.
[[nodiscard]] LocalQrRecord parse_local_record_uri(std::string_view value);

} // namespace qor::local_qr
