#include "ui/velto/icons.hpp"

#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "core/app/config.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::ui::velto {

namespace {

constexpr std::string_view FONT_FILE = "MaterialIconsRound.woff";
constexpr std::string_view CODEPOINTS_FILE = "MaterialIconsRound.codepoints";
// Style suffixes of the icon constants; the bundled font is the rounded style whatever the suffix says.
constexpr std::string_view STYLE_SUFFIXES[] = { "_rounded", "_outlined", "_sharp" };
constexpr char32_t HELP_GLYPH = 0xe887;

std::mutex g_mutex;
std::filesystem::path g_font_dir_override;

std::filesystem::path font_dir()
{
    std::lock_guard lock(g_mutex);
    if (!g_font_dir_override.empty()) {
        return g_font_dir_override;
    }
    return std::filesystem::path(config::get_resource_path({ "assets", "fonts" }));
}

std::unordered_map<std::string, char32_t> load_code_points()
{
    std::unordered_map<std::string, char32_t> map;
    std::ifstream in(font_dir() / std::string(CODEPOINTS_FILE));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string name;
        std::string hex;
        if (row >> name >> hex) {
            map.emplace(name, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
        }
    }
    return map;
}

const std::unordered_map<std::string, char32_t>& code_points()
{
    static const auto map = load_code_points();
    return map;
}

} // namespace

void set_icon_font_dir(std::filesystem::path folder)
{
    std::lock_guard lock(g_mutex);
    g_font_dir_override = std::move(folder);
}

std::string icon_key(std::string_view name)
{
    std::string key = text::ascii_lower(text::strip(name));
    for (const auto suffix : STYLE_SUFFIXES) {
        if (text::ends_with(key, suffix)) {
            key.resize(key.size() - suffix.size());
            break;
        }
    }
    return key;
}

std::optional<char32_t> icon_code_point(std::string_view name)
{
    const auto& map = code_points();
    if (const auto found = map.find(icon_key(name)); found != map.end()) {
        return found->second;
    }
    return std::nullopt;
}

QString icon_font_family()
{
    static const QString family = [] {
        const auto path = font_dir() / std::string(FONT_FILE);
        if (!std::filesystem::exists(path)) {
            throw FileNotFoundError("No se encontró la fuente de iconos: " + path.string());
        }
        const int id = QFontDatabase::addApplicationFont(QString::fromStdString(path.string()));
        const QStringList families = id < 0 ? QStringList {} : QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            throw RuntimeError("No se pudo cargar la fuente de iconos: " + path.string());
        }
        return families.front();
    }();
    return family;
}

QFont icon_font(int pixel_size)
{
    QFont font(icon_font_family());
    font.setPixelSize(std::max(1, pixel_size));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QString icon_glyph(std::string_view name)
{
    const char32_t code = icon_code_point(name).value_or(HELP_GLYPH);
    return QString::fromUcs4(&code, 1);
}

QIcon make_icon(std::string_view name, const QColor& color, int size)
{
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(icon_font(size));
    painter.setPen(color);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, icon_glyph(name));
    painter.end();
    return QIcon(pixmap);
}

QLabel* make_icon_label(std::string_view name, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(icon_glyph(name), parent);
    label->setFont(icon_font(size));
    label->setAlignment(Qt::AlignCenter);
    label->setProperty("velto_icon", QString::fromStdString(icon_key(name)));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    // Style sheets of screen roots set a text font size; the glyph keeps its own family and size.
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; font-family: \"%2\"; font-size: %3px;")
                             .arg(color.name(QColor::HexArgb), icon_font_family())
                             .arg(std::max(1, size)));
    return label;
}

} // namespace qor::ui::velto
