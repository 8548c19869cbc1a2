#pragma once

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/time.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/vistrel/photos.hpp"
#include "ui/views/vistrel/vistrel_labels.hpp"

/// What the viewer's panels share: the page they work on, their look and the small text builders. UI thread.
namespace qor::ui::vistrel_parts {

using vistrel_view::angle_label;
using vistrel_view::contained_frame;
using vistrel_view::damage_label;
using vistrel_view::date_label;
using vistrel_view::DotPlacement;
using vistrel_view::ImageFrame;
using vistrel_view::marker_dot_placement;
using vistrel_view::phase_label;
using vistrel_view::severity_color;
using vistrel_view::severity_label;

/// The page, the screen (results are applied only while it lives), the look and the photo cache every
/// panel of the viewer takes.
struct ViewerBasics
{
    Page* page = nullptr;
    QPointer<QWidget> root;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::shared_ptr<PictureCache> pictures;
};

/// A Spanish text, translated, in a colour, `size` pixels, bold or regular.
[[nodiscard]] QLabel* styled(const QString& spanish, int size, bool bold, const std::string& color);
/// A label showing data (names, figures) as given.
[[nodiscard]] QLabel* data_label(const QString& text, int size, bool bold, const std::string& color);
/// The texts the viewer makes in numbers (a card per view, marker, inspection and tile) take the look of
/// their `role` from the screen's sheet (vistrel_rules) instead of a sheet each: "vistrel_value" (figures),
/// "vistrel_caption", "vistrel_note", "vistrel_title", "vistrel_phase", "vistrel_score", "vistrel_mini_phase".
/// A Spanish text, translated.
[[nodiscard]] QLabel* card_label(const QString& spanish, std::string_view role);
/// Data shown as given.
[[nodiscard]] QLabel* card_data(const QString& text, std::string_view role);
[[nodiscard]] QString tr(const char* spanish);
/// A date as shown; only the words for a missing one are translated.
[[nodiscard]] QString shown_date(const std::optional<DateTime>& value);
[[nodiscard]] std::string whole(double value);
/// The chosen value of a drop-down the loads fill; nothing when none is chosen.
[[nodiscard]] std::optional<std::string> value_of(const QComboBox* box);
/// A drop-down the loads fill, named `name`.
[[nodiscard]] QComboBox* viewer_combo(const char* name);
/// `control` under its caption, `width` pixels wide when given.
[[nodiscard]] QWidget* labelled(const QString& spanish, QWidget* control, int width = 0);
/// A column without margins named `name`, its layout kept in `layout`.
[[nodiscard]] QWidget* column_box(const char* name, int spacing, QVBoxLayout*& layout);
/// A figure tile: an icon beside a value over its caption.
[[nodiscard]] velto::VeltoCard* kpi_card(const ViewerBasics& basics,
    std::string_view icon,
    const char* label,
    const std::string& value,
    const std::string& color);
/// A titled card of the detail: an icon, a title over a hint, something beside them, then the body.
[[nodiscard]] QWidget* titled_section(const ViewerBasics& basics,
    std::string_view icon,
    const std::string& color,
    const char* title,
    const char* subtitle,
    QWidget* extra,
    QWidget* body);

/// The rules the screen adds to its style sheet: the card texts' roles, the damage dots on the photos and
/// the history's rails, drawn by the properties set on them.
[[nodiscard]] QString vistrel_rules(const VeltoPalette& palette);

} // namespace qor::ui::vistrel_parts
