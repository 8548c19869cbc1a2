// The inspection report: A4 raster pages drawn with QPainter and written one at a time as image pages.

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/config.hpp"
#include "core/business/vistrel.hpp"
#include "core/imaging/imaging.hpp"
#include "core/support/errors.hpp"
#include "core/support/pdf.hpp"
#include "core/support/text.hpp"

namespace qor::business::vistrel {

namespace {

// Drawing space in pixels. The page functions place everything by absolute pixel positions in this
// space, so a change here moves the right margin and the footer but not the fixed rows between
// them.
constexpr int PAGE_WIDTH = 1240;
constexpr int PAGE_HEIGHT = 1754;
// A4 in points (1240 x 1754 pixels at 150 pixels per inch).
constexpr int PAGE_POINTS_WIDTH = 595;
constexpr int PAGE_POINTS_HEIGHT = 842;
// Four tiles and three 27-pixel gaps fill the row between the margins: 45 + 4 * 267 + 3 * 27 =
// 1194, against a right margin of 1240 - 45 = 1195.
constexpr int TILE_WIDTH = 267;
constexpr int TILE_HEIGHT = 220;
// Seven rows are what fits above the footer rule at y = 1682. Rows start at 1100 and step by 76,
// so the seventh ends at 1618, while an eighth would run from 1632 to 1694 and cross the rule.
constexpr std::size_t FIRST_PAGE_MARKERS = 7;
// Rows on a continuation page start at 140 and step by 92, so the fourteenth ends at 1414. More
// than 16 would cross the footer rule.
constexpr std::size_t MARKERS_PER_PAGE = 14;

const QColor BACKGROUND("#F4F8FC");
const QColor INK("#102237");
const QColor MUTED("#5F7185");
const QColor ACCENT("#087EA4");
const QColor SUCCESS("#087F5B");
const QColor WARNING("#B45309");
// Shared by the margins around a fitted photo and by the block drawn when there is none, so both
// kinds of tile look alike.
const QColor PLACEHOLDER("#E9F0F6");
const QColor WHITE("#FFFFFF");

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

/// Regular and bold candidates, the first existing file wins; without any, the default font.
QFont report_font(int size, bool bold)
{
    static const std::vector<std::pair<std::string, std::string>> candidates {
        { "C:/Windows/Fonts/seguisb.ttf", "C:/Windows/Fonts/segoeui.ttf" },
        { "C:/Windows/Fonts/arialbd.ttf", "C:/Windows/Fonts/arial.ttf" },
        { "/System/Library/Fonts/Supplemental/Arial Bold.ttf", "/System/Library/Fonts/Supplemental/Arial.ttf" },
        { "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" },
    };
    // Guards the cache below, which lives as long as the process: each font file is registered
    // with Qt once, and later calls reuse the family name found then.
    static std::mutex mutex;
    static std::map<std::string, QString> families;
    for (const auto& [bold_file, regular_file] : candidates) {
        const std::string& file = bold ? bold_file : regular_file;
        std::error_code error;
        // The error_code overload makes an unreadable path count as absent instead of throwing, so
        // the search goes on to the next candidate.
        if (!std::filesystem::is_regular_file(file, error)) {
            continue;
        }
        QString family;
        {
            const std::lock_guard lock(mutex);
            if (const auto found = families.find(file); found != families.end()) {
                family = found->second;
            } else {
                const int id = QFontDatabase::addApplicationFont(qs(file));
                const QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
                if (names.isEmpty()) {
                    // A file that exists but cannot be loaded ends the search with an error; later
                    // candidates are not tried. Nothing is cached in that case, so the next call
                    // tries the file again.
                    throw OSError("No se pudo cargar la fuente " + file);
                }
                family = names.front();
                families.emplace(file, family);
            }
        }
        QFont font(family);
        // Sizes are in pixels, not points, so the text keeps its proportion to the pixel layout
        // whatever resolution the image reports.
        font.setPixelSize(size);
        font.setBold(bold);
        return font;
    }
    QFont font;
    font.setPixelSize(size);
    font.setBold(bold);
    return font;
}

// The complete set of sizes, loaded when an object is created. Any of these initialisers can
// throw, which is why export_pdf creates it before it starts writing the file.
struct Fonts
{
    QFont regular = report_font(28, false);
    QFont small = report_font(21, false);
    QFont tiny = report_font(17, false);
    QFont title = report_font(42, true);
    QFont score = report_font(64, true);
    QFont heading = report_font(28, true);
};

/// Text with its top-left at the font's ascender line, as the report's coordinates give it.
/// Also laid as invisible text over the page image, so that the report can be searched and read back.
void draw_text(QPainter& painter,
    std::vector<pdf::HiddenText>& hidden,
    double x,
    double y,
    const std::string& text,
    const QFont& font,
    const QColor& color)
{
    painter.setFont(font);
    painter.setPen(color);
    // QPainter places text by its baseline, so the ascent is added to turn the given top edge into
    // one.
    const double baseline = y + QFontMetricsF(font).ascent();
    painter.drawText(QPointF(x, baseline), qs(text));
    const double scale = static_cast<double>(PAGE_POINTS_WIDTH) / PAGE_WIDTH;
    // PDF coordinates start at the bottom left and grow upwards, so y is flipped as well as
    // scaled. A baseline at pixel 100 becomes (1754 - 100) * 842 / 1754, about 794 points, and x =
    // 50 becomes about 24. The font size is cut to whole points, 17 pixels giving 8, and held at 1
    // or more.
    hidden.push_back({ .x = x * scale,
        .y = (PAGE_HEIGHT - baseline) * static_cast<double>(PAGE_POINTS_HEIGHT) / PAGE_HEIGHT,
        .font_size = std::max(1, static_cast<int>(font.pixelSize() * scale)),
        .text = text });
}

// Measures with the same metrics that draw_text uses, so callers can right-align a text by
// subtracting its width from the edge.
double text_width(const std::string& text, const QFont& font)
{
    return QFontMetricsF(font).horizontalAdvance(qs(text));
}

/// A box given by both corners, included, as the report's geometry names it.
QRectF box(double left, double top, double right, double bottom)
{
    // The extra 1 counts the last pixel on each axis: box(45, 40, 62, 220) is 18 wide and 181
    // high.
    return { left, top, right - left + 1, bottom - top + 1 };
}

// An outline is drawn only with both a valid colour and a positive width. The default colour is an
// invalid QColor, so leaving it out means fill only.
void rounded(
    QPainter& painter, const QRectF& rect, double radius, const QColor& fill, const QColor& outline = {}, int width = 0)
{
    painter.setBrush(fill);
    if (outline.isValid() && width > 0) {
        QPen pen(outline);
        pen.setWidth(width);
        painter.setPen(pen);
    } else {
        // The pen must be cleared because draw_text leaves its text colour set on the painter, and
        // the shape would otherwise get a border in that colour.
        painter.setPen(Qt::NoPen);
    }
    painter.drawRoundedRect(rect, radius, radius);
}

void chip(QPainter& painter,
    std::vector<pdf::HiddenText>& hidden,
    double left,
    double top,
    const std::string& text,
    const QFont& font,
    const QColor& foreground,
    const QColor& background)
{
    const double width = text_width(text, font);
    // Here `foreground` fills the pill and `background` colours the text on it. The 36 extra
    // pixels are the 18 of padding on either side, which draw_text matches with left + 18.
    rounded(painter, box(left, top, left + width + 36, top + 45), 22, foreground);
    draw_text(painter, hidden, left + 18, top + 9, text, font, background);
}

/// The picture shrunk to fit `width` x `height` (never enlarged) and centred on the placeholder colour.
QImage thumbnail(const QImage& image, int width, int height)
{
    // Transparency is flattened onto white before scaling, so the placeholder colour shows only
    // around the picture and not through it.
    const QImage fitted = imaging::downscale_to_fit(imaging::composite_over_white(image), width, height);
    QImage canvas(width, height, QImage::Format_RGB888);
    canvas.fill(PLACEHOLDER);
    QPainter painter(&canvas);
    // Half of the unused space goes on each side: a picture fitted to 111 x 148 on a 247 x 148
    // canvas starts at x = 68, y = 0.
    painter.drawImage(QPoint((width - fitted.width()) / 2, (height - fitted.height()) / 2), fitted);
    return canvas;
}

/// The capture's photo as a tile picture; nothing when it is missing or cannot be decoded.
std::optional<QImage> tile_picture(const std::string& path)
{
    // One unreadable photo must not stop the whole report, so a failure to read, decode or scale
    // it becomes nullopt and the tile gets the plain block instead.
    try {
        // Decoded by content (the phone's ".blob" files), within the size limits, as stored (no turning).
        const QImage image =
            imaging::decode(imaging::read_image_file(path), imaging::DecodeOptions { .apply_orientation = false });
        return thumbnail(image, TILE_WIDTH - 20, 148);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Takes a fraction, unlike a capture's quality, which is printed as a percentage already. Ties go
// to the even number: 0.125 is 12.5 and prints as "12%".
std::string percent(double fraction)
{
    return std::to_string(static_cast<long long>(text::round_half_even(fraction * 100.0))) + "%";
}

// Compares exact upper-case codes, so the caller upper-cases the severity first. Any other code
// gets the general warning colour.
QColor severity_colour(const std::string& severity)
{
    if (severity == "LOW") {
        return QColor("#D97706");
    }
    if (severity == "MEDIUM") {
        return QColor("#EA580C");
    }
    if (severity == "HIGH") {
        return QColor("#DC2626");
    }
    return WARNING;
}

// These defaults are what the report prints when the device is not found; read_header replaces
// each one only when it has text to put there.
struct Header
{
    std::string customer = "Sin cliente";
    std::string device = "Equipo";
    std::string contact = "Sin contacto o serie";
};

Header read_header(const persistence::SessionFactory& factory, const std::string& equipment_id)
{
    Header header;
    persistence::Session session = factory();
    const auto equipo = session.get<persistence::EquipoDB>(equipment_id);
    // The session ends before the texts are composed, so it is not held open while the report is
    // drawn.
    session.close();
    if (!equipo) {
        return header;
    }
    const auto text_of = [](const std::optional<std::string>& value) { return value.value_or(std::string()); };
    if (!text_of(equipo->nombreCliente).empty()) {
        header.customer = *equipo->nombreCliente;
    }
    std::string device;
    for (const std::string& part : { text_of(equipo->marca), text_of(equipo->modelo) }) {
        if (!part.empty()) {
            // The space goes in only after an earlier part, so a device with just a model has no
            // leading blank.
            device += (device.empty() ? "" : " ") + part;
        }
    }
    // Stripping makes a brand and model of nothing but blanks come out empty, which keeps the
    // "Equipo" default.
    device = text::strip(device);
    if (!device.empty()) {
        header.device = device;
    }
    std::vector<std::string> contact;
    if (!text_of(equipo->telefonoCliente).empty()) {
        contact.push_back(*equipo->telefonoCliente);
    }
    if (!text_of(equipo->serial).empty()) {
        contact.push_back("Serie " + *equipo->serial);
    }
    if (!contact.empty()) {
        // At most two parts can be present, phone first: "555 · Serie A1" with both, "Serie A1"
        // with the serial alone.
        header.contact = contact.size() == 2 ? contact[0] + " · " + contact[1] : contact[0];
    }
    return header;
}

pdf::RgbImage to_rgb(const QImage& page)
{
    const QImage rgb = page.convertToFormat(QImage::Format_RGB888);
    pdf::RgbImage out;
    out.width = rgb.width();
    out.height = rgb.height();
    const auto row_bytes = static_cast<std::size_t>(rgb.width()) * 3U;
    out.pixels.reserve(row_bytes * static_cast<std::size_t>(rgb.height()));
    for (int y = 0; y < rgb.height(); ++y) {
        // Copied row by row because QImage aligns each scan line to 4 bytes, while the output is
        // packed. At 1240 pixels a row is 3720 bytes and needs no padding, but a width of 1241
        // would have one extra byte per row.
        out.pixels.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), row_bytes);
    }
    return out;
}

QImage new_page()
{
    QImage page(PAGE_WIDTH, PAGE_HEIGHT, QImage::Format_RGB888);
    page.fill(BACKGROUND);
    return page;
}

void draw_footer_rule(QPainter& painter)
{
    QPen pen(QColor("#CAD7E3"));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.drawLine(QPointF(45, PAGE_HEIGHT - 72), QPointF(PAGE_WIDTH - 45, PAGE_HEIGHT - 72));
}

// The painter is local, so it has finished with the page by the time this returns and the caller
// converts the image. Later shapes cover earlier ones, so each panel is drawn before its text.
void draw_first_page(QImage& page,
    std::vector<pdf::HiddenText>& hidden,
    const Fonts& fonts,
    const InspectionDetail& detail,
    const Header& header)
{
    const int W = PAGE_WIDTH;
    const InspectionSummary& summary = detail.summary;
    QPainter painter(&page);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    rounded(painter, box(45, 40, W - 45, 220), 30, QColor("#102A43"));
    rounded(painter, box(45, 40, 62, 220), 8, QColor("#2863B8"));
    draw_text(painter, hidden, 90, 72, "QOR VISTREL", fonts.title, WHITE);
    draw_text(
        painter, hidden, 92, 135, "Informe de condición sincronizado desde el móvil", fonts.small, QColor("#B9D8E8"));
    chip(painter, hidden, W - 390, 76, "SOLO LECTURA", fonts.small, QColor("#2863B8"), QColor("#102A43"));
    rounded(painter, box(45, 250, W - 45, 445), 24, WHITE);
    draw_text(painter, hidden, 80, 282, header.customer, fonts.heading, INK);
    draw_text(painter, hidden, 80, 330, header.device, fonts.regular, MUTED);
    draw_text(painter, hidden, 80, 372, header.contact, fonts.small, MUTED);
    draw_text(painter,
        hidden,
        W - 330,
        274,
        std::to_string(summary.score) + "%",
        fonts.score,
        summary.score >= 80 ? SUCCESS : WARNING);
    draw_text(painter, hidden, W - 330, 360, "CONDICIÓN RECIBIDA", fonts.tiny, MUTED);
    draw_text(painter, hidden, 50, 485, "Evidencia 360°", fonts.heading, INK);

    std::map<std::string, const CaptureEntry*> by_angle;
    for (const CaptureEntry& capture : detail.captures) {
        // Points into `detail.captures`, which outlives the map. When two captures share an angle,
        // the later one in the list is shown.
        by_angle[capture.angle] = &capture;
    }
    // Walks the fixed list of angles rather than the captures, so a missing angle still gets its
    // tile, marked "Sin captura", and a capture with an angle outside the list is not drawn.
    for (std::size_t index = 0; index < CAPTURE_ANGLES.size(); ++index) {
        const std::string angle(CAPTURE_ANGLES[index]);
        // Four tiles to a row: index 5 is column 1 of row 1, so its left is 45 + 294 = 339 and its
        // top is 530 + 248 = 778.
        const int left = 45 + static_cast<int>(index % 4) * (TILE_WIDTH + 27);
        const int top = 530 + static_cast<int>(index / 4) * (TILE_HEIGHT + 28);
        rounded(painter, box(left, top, left + TILE_WIDTH, top + TILE_HEIGHT), 18, WHITE, QColor("#D9E3ED"), 2);
        const auto found = by_angle.find(angle);
        const CaptureEntry* capture = found == by_angle.end() ? nullptr : found->second;
        std::optional<QImage> picture;
        if (capture != nullptr && !capture->path.empty()) {
            picture = tile_picture(capture->path);
        }
        if (picture) {
            painter.drawImage(QPoint(left + 10, top + 10), *picture);
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(PLACEHOLDER);
            painter.drawRect(box(left + 10, top + 10, left + TILE_WIDTH - 10, top + 158));
        }
        draw_text(painter, hidden, left + 14, top + 168, report_angle_label(angle), fonts.tiny, INK);
        const std::string quality = capture != nullptr
            ? std::to_string(static_cast<long long>(text::round_half_even(capture->quality))) + "%"
            : std::string("Sin captura");
        // The left edge is worked back from the text's width, so the figure ends 14 pixels inside
        // the tile whatever its length.
        draw_text(painter,
            hidden,
            left + TILE_WIDTH - text_width(quality, fonts.tiny) - 14,
            top + 168,
            quality,
            fonts.tiny,
            ACCENT);
    }

    int marker_top = 1045;
    draw_text(painter, hidden, 50, marker_top, "Daños registrados", fonts.heading, INK);
    draw_text(painter,
        hidden,
        W - 310,
        marker_top + 5,
        std::to_string(summary.unresolved_damage_count) + " activos",
        fonts.small,
        WARNING);
    marker_top += 55;
    if (detail.markers.empty()) {
        rounded(painter, box(45, marker_top, W - 45, marker_top + 80), 16, WHITE);
        draw_text(
            painter, hidden, 75, marker_top + 24, "No se registraron daños en esta inspección.", fonts.small, MUTED);
    }
    // Markers past the seventh are left to the continuation pages, which start from the same
    // constant.
    for (std::size_t index = 0; index < std::min(detail.markers.size(), FIRST_PAGE_MARKERS); ++index) {
        const MarkerEntry& marker = detail.markers[index];
        const int top = marker_top + static_cast<int>(index) * 76;
        rounded(painter, box(45, top, W - 45, top + 62), 14, WHITE);
        // A marker without a severity is treated as medium. Upper-casing comes before
        // severity_colour, which would not recognise "high".
        const std::string severity = text::upper(marker.severity.empty() ? std::string("MEDIUM") : marker.severity);
        const QColor colour = severity_colour(severity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(box(65, top + 19, 89, top + 43));
        draw_text(painter, hidden, 108, top + 8, report_damage_label(marker.type), fonts.small, INK);
        draw_text(painter,
            hidden,
            108,
            top + 34,
            report_angle_label(marker.angle) + " · " + percent(marker.x) + ", " + percent(marker.y),
            fonts.tiny,
            MUTED);
        // A resolved marker shows its state in place of its severity, though the dot on the left
        // keeps the severity's colour.
        const std::string state = marker.resolved ? std::string("Resuelto") : title_case(severity);
        draw_text(painter,
            hidden,
            W - text_width(state, fonts.tiny) - 75,
            top + 22,
            state,
            fonts.tiny,
            marker.resolved ? SUCCESS : colour);
    }
    draw_footer_rule(painter);
    const std::string updated = summary.updated_at ? format_time(*summary.updated_at, "%d/%m/%Y %H:%M") : "Sin fecha";
    draw_text(painter,
        hidden,
        50,
        PAGE_HEIGHT - 54,
        "Fase: " + summary.phase + " · Estado: " + summary.status + " · Actualizado: " + updated,
        fonts.tiny,
        MUTED);
}

// `offset` counts markers from the first one not on page one. With 25 markers, 18 remain: the page
// at offset 14 is number 2 of 2, starts at index 21 and shows the last 4.
void draw_continuation_page(QImage& page,
    std::vector<pdf::HiddenText>& hidden,
    const Fonts& fonts,
    const InspectionDetail& detail,
    std::size_t offset,
    std::size_t page_count)
{
    const int W = PAGE_WIDTH;
    QPainter painter(&page);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const std::size_t page_number = offset / MARKERS_PER_PAGE + 1;
    draw_text(painter,
        hidden,
        50,
        55,
        "Detalle de daños · continuación " + std::to_string(page_number) + "/" + std::to_string(page_count),
        fonts.title,
        INK);
    int top = 140;
    const std::size_t start = FIRST_PAGE_MARKERS + offset;
    for (std::size_t index = start; index < std::min(detail.markers.size(), start + MARKERS_PER_PAGE); ++index) {
        const MarkerEntry& marker = detail.markers[index];
        rounded(painter, box(45, top, W - 45, top + 78), 14, WHITE);
        draw_text(painter, hidden, 75, top + 12, report_damage_label(marker.type), fonts.small, INK);
        std::string note = marker.note.empty() ? std::string("Sin observación") : marker.note;
        // Cut by code points, not bytes, so that an accented letter is never split into invalid
        // UTF-8. The note is drawn on a single line, so the rest of a longer one is dropped.
        const std::u32string chars = text::to_utf32(note);
        if (chars.size() > 110) {
            note = text::to_utf8(chars.substr(0, 110));
        }
        draw_text(painter, hidden, 75, top + 43, note, fonts.tiny, MUTED);
        top += 92;
    }
    draw_footer_rule(painter);
    draw_text(painter,
        hidden,
        50,
        PAGE_HEIGHT - 54,
        "Inspección " + detail.summary.id + " · " + std::to_string(detail.markers.size()) + " daños registrados",
        fonts.tiny,
        MUTED);
}

std::filesystem::path report_target(const std::optional<std::filesystem::path>& destination, const std::string& phase)
{
    std::filesystem::path target;
    // An empty path counts as no destination and leads to the default reports folder.
    if (destination && !destination->empty()) {
        target = *destination;
    } else {
        target = config::get_user_data_path({ "reports", report_file_name(phase, local_now()) });
    }
    // The comparison ignores case, so "a.PDF" is kept. Another extension is replaced, not added
    // to: "a.txt" becomes "a.pdf".
    if (text::ascii_lower(target.extension().string()) != ".pdf") {
        target.replace_extension(".pdf");
    }
    // Must come before the folder is created: a bare file name has an empty parent path until it
    // is made absolute.
    target = std::filesystem::absolute(target);
    std::filesystem::create_directories(target.parent_path());
    return target;
}

} // namespace

std::filesystem::path VistrelService::export_pdf(
    const std::string& inspection_id, const std::optional<std::filesystem::path>& destination) const
{
    // Throws for an unusable inspection before any folder or file has been created.
    const InspectionDetail detail = inspection_detail(inspection_id);
    if (QGuiApplication::instance() == nullptr) {
        // Text is drawn with the platform's fonts, which only a GUI application provides.
        throw RuntimeError("El informe necesita la aplicación gráfica en marcha.");
    }
    const Header header = read_header(m_session_factory, detail.summary.equipment_id);
    const std::filesystem::path target = report_target(destination, detail.summary.phase);
    const Fonts fonts;
    pdf::write_file(target, [&](pdf::Writer& writer) {
        {
            QImage page = new_page();
            std::vector<pdf::HiddenText> hidden;
            draw_first_page(page, hidden, fonts, detail, header);
            writer.add_image_page(to_rgb(page), PAGE_POINTS_WIDTH, PAGE_POINTS_HEIGHT, hidden);
        }
        if (detail.markers.size() <= FIRST_PAGE_MARKERS) {
            return;
        }
        const std::size_t remaining = detail.markers.size() - FIRST_PAGE_MARKERS;
        // Rounds up: 8 markers leave 1 and need one page, 22 leave 15 and need two.
        const std::size_t page_count = std::max<std::size_t>(1, (remaining + MARKERS_PER_PAGE - 1) / MARKERS_PER_PAGE);
        // One page in memory at a time, however many markers there are.
        for (std::size_t offset = 0; offset < remaining; offset += MARKERS_PER_PAGE) {
            QImage page = new_page();
            std::vector<pdf::HiddenText> hidden;
            draw_continuation_page(page, hidden, fonts, detail, offset, page_count);
            writer.add_image_page(to_rgb(page), PAGE_POINTS_WIDTH, PAGE_POINTS_HEIGHT, hidden);
        }
    });
    // Resolving links needs the finished file, so it comes last. If it fails, the absolute path is
    // returned instead of an error, since the report is already written.
    std::error_code error;
    const auto resolved = std::filesystem::canonical(target, error);
    return error ? target : resolved;
}

} // namespace qor::business::vistrel
