#pragma once

#include <QColor>
#include <QFrame>
#include <QMargins>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/velto/styling.hpp"
#include "ui/velto/tokens.hpp"

class QGridLayout;
class QLabel;
class QVBoxLayout;
class QPropertyAnimation;

/// Velto components: the shared controls every screen draws its panels with. They keep no state of their
/// own beyond a card's hover scale; a theme change shows when a screen builds them again. Spanish texts
/// given to them are translated as they are built. UI thread.
namespace qor::ui::velto {

/// A label that never widens its parent: its text is cut with an ellipsis to `max_lines` lines at the
/// width it gets. The whole text stays in its "full_text" property and its tooltip. The text is shown as
/// given (names and data: the caller translates interface texts).
[[nodiscard]] QLabel* elided_label(const QString& text, int max_lines = 1, QWidget* parent = nullptr);

/// Makes `label` (one line of text, such as an amount) never widen its parent: it takes the width it is
/// given and, when its text is wider, draws it smaller (down to 70% of its size) and then cut with an
/// ellipsis. Its text stays whole (and becomes its tooltip while it does not fit).
void fit_label_width(QLabel* label);

/// A box with a 1-wide border and rounded corners, the radius capped at half its height (a radius of
/// `VeltoRadii::PILL` gives fully round ends at any height, which a style sheet cannot).
[[nodiscard]] QFrame* rounded_frame(const QColor& fill, const QColor& border, int radius, QWidget* parent = nullptr);

/// Column spans by breakpoint name ("xs", "sm", "md", "lg", "xl", "xxl"), out of 12 columns.
using ColumnSpans = std::map<std::string, int>;

/// Breakpoint name of a width (xs < 576 <= sm < 768 <= md < 992 <= lg < 1200 <= xl < 1400 <= xxl).
[[nodiscard]] std::string breakpoint_for_width(int width);
/// Columns a control spans at a breakpoint: the span of the largest breakpoint at or below it, else 12.
[[nodiscard]] int span_at(const ColumnSpans& spans, std::string_view breakpoint);

/// A row whose children take column spans by breakpoint, wrapping to new lines of 12 columns.
class ResponsiveRow final : public QWidget
{
    Q_OBJECT

public:
    explicit ResponsiveRow(int spacing = VeltoSpacing::MD, QWidget* parent = nullptr);
    void add(QWidget* control, std::optional<ColumnSpans> spans);
    [[nodiscard]] std::string breakpoint() const
    {
        return m_breakpoint;
    }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void relayout(bool force);
    void place(const std::pair<QWidget*, std::optional<ColumnSpans>>& item);

    QGridLayout* m_grid = nullptr;
    std::vector<std::pair<QWidget*, std::optional<ColumnSpans>>> m_items;
    std::string m_breakpoint;
    int m_next_row = 0;
    int m_next_column = 0;
};

/// Icon box: the glyph in `color` centred in a `box_size` square with a tinted fill and border.
[[nodiscard]] QFrame* velto_icon(std::string_view icon,
    std::string_view color,
    const VeltoPalette& palette,
    int size = 22,
    int box_size = 42,
    QWidget* parent = nullptr);

/// The colour of a badge's text on its `tint`: readable on the tint mixed into the palette's surfaces.
[[nodiscard]] std::string badge_ink(const VeltoPalette& palette, std::string_view tint);

/// Pill badge with an optional leading icon; `color` empty means the palette's accent.
[[nodiscard]] QFrame* velto_badge(const QString& text,
    const VeltoPalette& palette,
    std::string_view color = {},
    std::string_view icon = {},
    QWidget* parent = nullptr);

/// Named options of `velto_card`; empty colours take the palette's defaults.
struct CardOptions
{
    std::optional<ColumnSpans> col;
    int padding = VeltoSpacing::LG;
    int radius = VeltoRadii::LARGE;
    std::function<void()> on_click;
    std::optional<VeltoMotion> motion;
    std::string bgcolor;
    std::string border_color;
    std::string rail_color;
    std::optional<int> height;
    /// Accepted for callers written against older summaries and ignored: a card has no gradient.
    std::string gradient;
    std::string solid_bgcolor;
};

/// The card container: rounded, 1-wide border on top, right and bottom, a 4-wide rail on the left.
/// Clickable cards show a press ink, run `on_click` and lift on hover unless the motion is reduced.
class VeltoCard final : public QFrame
{
    Q_OBJECT
    Q_PROPERTY(double scale READ scale WRITE set_scale)

public:
    VeltoCard(QWidget* content, const VeltoPalette& palette, CardOptions options, QWidget* parent = nullptr);

    [[nodiscard]] double scale() const noexcept
    {
        return m_scale;
    }
    void set_scale(double scale);
    /// The scale the card is animating to (1.0 at rest).
    [[nodiscard]] double target_scale() const noexcept
    {
        return m_target_scale;
    }
    [[nodiscard]] bool clickable() const noexcept
    {
        return static_cast<bool>(m_on_click);
    }
    [[nodiscard]] bool has_hover_handler() const noexcept
    {
        return m_hover;
    }
    [[nodiscard]] int animation_ms() const noexcept
    {
        return m_animation_ms;
    }
    [[nodiscard]] const std::optional<ColumnSpans>& col() const noexcept
    {
        return m_col;
    }
    [[nodiscard]] const std::string& bgcolor() const noexcept
    {
        return m_bg;
    }
    [[nodiscard]] const std::string& border_color() const noexcept
    {
        return m_border;
    }
    [[nodiscard]] const std::string& rail_color() const noexcept
    {
        return m_rail;
    }
    [[nodiscard]] int padding() const noexcept
    {
        return m_padding;
    }
    [[nodiscard]] int radius() const noexcept
    {
        return m_radius;
    }
    /// Runs the click handler as a click would (tests, keyboard).
    void click();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void animate_to(double scale);

    std::optional<ColumnSpans> m_col;
    std::function<void()> m_on_click;
    VeltoMotion m_motion;
    std::string m_bg;
    std::string m_border;
    std::string m_rail;
    std::string m_ink;
    int m_padding;
    int m_radius;
    bool m_hover = false;
    bool m_pressed = false;
    int m_animation_ms = 0;
    double m_scale = 1.0;
    double m_target_scale = 1.0;
    QPropertyAnimation* m_animation = nullptr;
};

[[nodiscard]] VeltoCard* velto_card(QWidget* content, const VeltoPalette& palette, CardOptions options = {});

/// A card with an icon box, a title and a value control (and an optional subtitle control).
[[nodiscard]] VeltoCard* velto_metric_card(const QString& title,
    QWidget* value_control,
    std::string_view icon,
    std::string_view color,
    const VeltoPalette& palette,
    const VeltoMotion& motion,
    QWidget* subtitle = nullptr,
    std::optional<ColumnSpans> col = std::nullopt);

/// One destination of the navigation: `id` is the route, the card never reads it.
struct NavSpec
{
    int id = 0;
    QString title;
    QString subtitle;
    std::string icon;
    std::string color;
    std::optional<ColumnSpans> col;
    bool featured = false;
};

/// A navigation card: the full tile (icon over texts, an arrow) or the compact row (icon, texts, a
/// chevron). Featured cards sit on `surface_high` with a border in their own colour.
[[nodiscard]] VeltoCard* velto_nav_card(const NavSpec& nav_spec,
    const VeltoPalette& palette,
    const VeltoMotion& motion,
    std::function<void()> on_click,
    bool compact = false);

/// The seven points of a mini chart, prepared from a series of any length.
struct MiniChartData
{
    std::array<double, 7> values {};
    std::array<std::string, 7> labels {};
    double maximum = 1.0;
    std::array<std::string, 7> tooltips {};
};
inline constexpr int MINI_CHART_POINTS = 7;
/// Keeps the last seven values (negatives and NaN as 0) and labels, each padded at the front; the
/// maximum is 1.0 for an all-zero series; tooltips read "label  $1,234.50".
[[nodiscard]] MiniChartData prepare_mini_chart(
    const std::vector<double>& values, const std::vector<std::string>& labels, std::string_view currency_symbol = "$");

/// The seven-point line chart with a label under each point; `height` (above 24) includes the labels.
[[nodiscard]] QWidget* velto_mini_chart(const std::vector<double>& values,
    const std::vector<std::string>& labels,
    const VeltoPalette& palette,
    const VeltoMotion& motion,
    int height = 142,
    std::string_view currency_symbol = "$");

/// Geometry of the circuit pattern in a `width` by `height` area: nine traces, then five nodes.
struct CircuitGeometry
{
    std::array<QRect, 9> traces;
    std::array<QRect, 5> nodes;
};
[[nodiscard]] CircuitGeometry circuit_geometry(int width, int height);

/// The faint circuit pattern laid under the dashboard's hero; takes no input events.
[[nodiscard]] QWidget* velto_circuit_background(
    const VeltoPalette& palette, int height = 240, QWidget* parent = nullptr);

} // namespace qor::ui::velto
