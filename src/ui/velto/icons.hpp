#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

#include <filesystem>
#include <optional>
#include <string_view>

class QLabel;
class QWidget;

/// Material icons (rounded style) drawn from the bundled icon font.
namespace qor::ui::velto {

/// The icon's font name: "HANDYMAN_ROUNDED", "handyman_rounded" and "handyman" all give "handyman".
[[nodiscard]] std::string icon_key(std::string_view name);

/// Code point of an icon by any of the names `icon_key` accepts; nullopt for an unknown icon. Reads the
/// bundled name map once; any thread.
[[nodiscard]] std::optional<char32_t> icon_code_point(std::string_view name);

/// Registers the bundled font with the font database (once) and returns its family. UI thread. Throws
/// FileNotFoundError when the font file is missing, RuntimeError when the font database refuses it.
[[nodiscard]] QString icon_font_family();

/// The icon font at a pixel size.
[[nodiscard]] QFont icon_font(int pixel_size);

/// The glyph text of an icon; a help glyph for an unknown name so a wrong name shows, never crashes.
[[nodiscard]] QString icon_glyph(std::string_view name);

/// The icon drawn in `color` on a transparent square of `size` pixels.
[[nodiscard]] QIcon make_icon(std::string_view name, const QColor& color, int size);

/// A label showing the glyph in `color` at `size` pixels. Its objectName-independent property
/// "velto_icon" holds the icon's key for tests and style.
[[nodiscard]] QLabel* make_icon_label(std::string_view name, const QColor& color, int size, QWidget* parent = nullptr);

/// Folder of the bundled fonts (test seam: empty restores the resource folder).
void set_icon_font_dir(std::filesystem::path folder);

} // namespace qor::ui::velto
