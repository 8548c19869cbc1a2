/*
 * Draws QR images and writes and reads the texts that identify records. The image functions all
 * lead to `make_qr_image`: PNG wraps the image, base64 wraps the PNG, and `save_qr_png` writes the
 * PNG under a name cleaned by `qr_file_name`. The record functions are a pair:
 * `build_local_record_uri` chooses between a prefix with a UUID and a URI, and
 * `parse_local_record_uri` tries them in that order. The two halves share no state; a caller
 * passes the built text as the payload.
 */
#include "core/local_qr.hpp"

#include <QBuffer>
#include <QByteArray>

#include <algorithm>
#include <memory>

#include <qrencode.h>

#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_qr {

namespace {

// The symbol is allocated by libqrencode and must go back through its own free function, not
// `delete`.
struct QrCodeDeleter
{
    void operator()(QRcode* code) const noexcept
    {
        QRcode_free(code);
    }
};

// These limits also bound the image: the largest symbol has 177 modules a side, so the side is at
// most (177 + 2 * 16) * 64 = 13376 pixels and cannot overflow an int.
constexpr int MAX_MODULE_PIXELS = 64;
constexpr int MAX_QUIET_ZONE_MODULES = 16;
constexpr std::size_t MAX_FILE_ID_CHARS = 80;

const std::string MSG_UNSUPPORTED_KIND = "Tipo de registro local no compatible: ";
const std::string MSG_EMPTY_ID = "El identificador local no puede estar vacío";
const std::string MSG_MOBILE_UUID = "Los códigos QR móviles requieren un UUID válido";
const std::string MSG_EMPTY_CODE = "El código QR está vacío";
const std::string MSG_NO_ID = "El código QR no contiene un identificador";
const std::string MSG_FOREIGN = "El código QR no pertenece a QOR Rarorive";
const std::string MSG_BAD_PATH = "El código QR local no tiene una ruta válida";

bool is_supported(std::string_view kind)
{
    return std::find(SUPPORTED_RESOURCES.begin(), SUPPORTED_RESOURCES.end(), kind) != SUPPORTED_RESOURCES.end();
}

// Returns the canonical spelling, so a record gets the same code however its UUID was typed. The
// offending text goes in the second argument, apart from the user's sentence.
std::string mobile_uuid(std::string_view value)
{
    const std::string trimmed = text::strip(value);
    std::optional<std::string> canonical = uuid::normalize(trimmed);
    if (!canonical) {
        throw ValueError(MSG_MOBILE_UUID, "not a UUID: " + trimmed);
    }
    return *canonical;
}

struct SplitUri
{
    std::string scheme;
    std::string authority;
    std::string path;
};

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.';
}

// The generic URI split: a scheme only when it starts with a letter; an authority only after "//";
// query and fragment dropped.
SplitUri split_uri(std::string_view text)
{
    SplitUri result;
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0
        && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))
        && std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        result.scheme = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        const std::size_t end = text.find_first_of("/?#");
        result.authority = std::string(text.substr(0, end));
        // The delimiter stays in the text, so a path keeps its leading slash and a query right
        // after the authority gives an empty path.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    result.path = std::string(text.substr(0, text.find_first_of("?#")));
    return result;
}

} // namespace

QImage make_qr_image(std::string_view payload, int module_pixels, int quiet_zone_modules)
{
    if (payload.empty()) {
        throw ValueError("El contenido del QR está vacío");
    }
    if (module_pixels < 1 || module_pixels > MAX_MODULE_PIXELS || quiet_zone_modules < 0
        || quiet_zone_modules > MAX_QUIET_ZONE_MODULES) {
        throw ValueError("Tamaño de QR no válido");
    }
    // Whole payload as 8-bit data: the symbol carries the text byte for byte, whatever its characters.
    std::unique_ptr<QRcode, QrCodeDeleter> code(QRcode_encodeData(
        static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
    // libqrencode reports failure with a null pointer, so this must be checked before
    // `code->width` is read.
    if (!code) {
        throw ValueError("El contenido no cabe en un código QR");
    }
    const int modules = code->width;
    // With 21 modules, a quiet zone of 3 and 8 pixels per module the side is (21 + 6) * 8 = 216
    // pixels, and the first module starts at pixel 24.
    const int side = (modules + 2 * quiet_zone_modules) * module_pixels;
    QImage image(side, side, QImage::Format_Grayscale8);
    // A new QImage has undefined pixels, and the loops write only dark modules; the quiet zone and
    // the light modules get their white from this fill.
    image.fill(255);
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // Bit 0 of each module byte is "dark"; the other bits describe the module's role.
            if ((code->data[row * modules + column] & 1U) == 0) {
                continue;
            }
            const int top = (row + quiet_zone_modules) * module_pixels;
            const int left = (column + quiet_zone_modules) * module_pixels;
            for (int y = top; y < top + module_pixels; ++y) {
                // Asked for again on each row because QImage pads its rows to four bytes, so they
                // need not lie `side` bytes apart. In this format one byte is one pixel.
                uchar* line = image.scanLine(y);
                std::fill(line + left, line + left + module_pixels, uchar { 0 });
            }
        }
    }
    return image;
}

std::string make_qr_png(std::string_view payload, int module_pixels, int quiet_zone_modules)
{
    const QImage image = make_qr_image(payload, module_pixels, quiet_zone_modules);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        throw RuntimeError("No se pudo crear la imagen del QR");
    }
    return bytes.toStdString();
}

QImage make_access_qr_image(std::string_view payload)
{
    return make_qr_image(payload, MODULE_PIXELS, QUIET_ZONE_MODULES);
}

std::string make_access_qr_png(std::string_view payload)
{
    return make_qr_png(payload, MODULE_PIXELS, QUIET_ZONE_MODULES);
}

std::string make_access_qr_base64(std::string_view payload)
{
    const std::string png = make_access_qr_png(payload);
    // `fromRawData` does not copy, so `png` has to outlive the array; the encoding makes its own
    // buffer within this expression.
    return QByteArray::fromRawData(png.data(), static_cast<qsizetype>(png.size())).toBase64().toStdString();
}

std::filesystem::path qr_file_name(std::string_view record_id)
{
    std::string safe;
    for (const char c : record_id) {
        // Counts bytes, not characters: a letter of two UTF-8 bytes becomes two underscores and
        // uses two of the 80 places.
        if (safe.size() == MAX_FILE_ID_CHARS) {
            break;
        }
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe.push_back(keep ? c : '_');
    }
    // Reached only for an empty identifier, as unwanted bytes are replaced and not dropped: "a/b
    // c" becomes "a_b_c".
    if (safe.empty()) {
        safe = "_";
    }
    return std::filesystem::path("qrs") / ("qr_" + safe + ".png");
}

std::filesystem::path save_qr_png(const std::filesystem::path& base_dir,
    std::string_view record_id,
    std::string_view payload,
    int module_pixels,
    int quiet_zone_modules)
{
    // The image is made before the disk is touched, so a refused payload leaves no folder behind.
    const std::string png = make_qr_png(payload, module_pixels, quiet_zone_modules);
    const std::filesystem::path target = base_dir / qr_file_name(record_id);
    std::error_code error;
    // A folder that already exists is not an error. The overload with an error code is used so
    // that a failure is raised as the program's own OS error.
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
        throw_os_error(error.value(), target.parent_path().string()); // the owner is told which folder
    }
    atomic_write(target, png);
    return target;
}

std::string build_local_record_uri(std::string_view resource_type, std::string_view record_id)
{
    const std::string normalized_type = text::lower(text::strip(resource_type));
    if (!is_supported(normalized_type)) {
        throw ValueError(MSG_UNSUPPORTED_KIND + std::string(resource_type));
    }
    const std::string normalized_id = text::strip(record_id);
    if (normalized_id.empty()) {
        throw ValueError(MSG_EMPTY_ID);
    }
    // The indexes rely on the order of `MOBILE_PREFIXES`, repairs first and sales second;
    // reordering that table without changing these lines would swap the two codes.
    if (normalized_type == "equipment") {
        return std::string(MOBILE_PREFIXES[0].first) + mobile_uuid(normalized_id);
    }
    if (normalized_type == "sale") {
        return std::string(MOBILE_PREFIXES[1].first) + mobile_uuid(normalized_id);
    }
    return std::string(SCHEME) + "://local/" + normalized_type + "/" + text::percent_encode(normalized_id);
}

std::string build_repair_qr(std::string_view record_id)
{
    return build_local_record_uri("equipment", record_id);
}

std::string build_sale_qr(std::string_view record_id)
{
    return build_local_record_uri("sale", record_id);
}

LocalQrRecord parse_local_record_uri(std::string_view value)
{
    const std::string scanned = text::strip(value);
    if (scanned.empty()) {
        throw ValueError(MSG_EMPTY_CODE);
    }
    // Prefixes are ASCII, so comparing the ASCII upper case of the start keeps byte offsets aligned.
    for (const auto& [prefix, kind] : MOBILE_PREFIXES) {
        // The mobile form has to be tried before the URI split: "QOR-SALE" is itself a valid
        // scheme, so `split_uri` would accept it and the code would be refused as foreign.
        if (scanned.size() < prefix.size()) {
            continue;
        }
        std::string head = scanned.substr(0, prefix.size());
        std::transform(head.begin(), head.end(), head.begin(), [](char c) {
            return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        });
        if (head != prefix) {
            continue;
        }
        // Spaces after the prefix are allowed: "qor-sale: " followed by a UUID is read as a sale
        // with the canonical UUID.
        const std::string identifier = text::strip(std::string_view(scanned).substr(prefix.size()));
        if (identifier.empty()) {
            throw ValueError(MSG_NO_ID);
        }
        return LocalQrRecord { std::string(kind), mobile_uuid(identifier), std::string(FORMAT_MOBILE) };
    }

    const SplitUri parts = split_uri(scanned);
    // The authority must be exactly "local" apart from letter case, so "local:80" is refused.
    if (text::ascii_lower(parts.scheme) != SCHEME || text::lower(parts.authority) != "local") {
        throw ValueError(MSG_FOREIGN);
    }
    std::vector<std::string_view> segments;
    std::string_view path = parts.path;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // Empty segments are skipped, so "/phone//7/" still gives "phone" and "7". The segments
        // are views into `parts.path`, which must stay unchanged while they are used.
        if (!segment.empty()) {
            segments.push_back(segment);
        }
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    if (segments.size() != 2) {
        throw ValueError(MSG_BAD_PATH);
    }
    // All supported kinds are accepted here, including "equipment" and "sale", which the builder
    // writes in the mobile form; in this form their identifier is not required to be a UUID.
    const std::string kind = text::lower(segments[0]);
    if (!is_supported(kind)) {
        throw ValueError(MSG_UNSUPPORTED_KIND + kind);
    }
    // Decoded only after the path was split, so "a%2Fb" stays one segment and becomes the
    // identifier "a/b".
    const std::string identifier = text::strip(text::percent_decode(segments[1]));
    if (identifier.empty()) {
        throw ValueError(MSG_NO_ID);
    }
    return LocalQrRecord { kind, identifier, std::string(FORMAT_LOCAL_URI) };
}

} // namespace qor::local_qr
