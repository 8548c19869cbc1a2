/*
 * Builds cards, badges, icon boxes, a responsive row, a small chart and a backdrop from a palette,
 * with its own painting where style sheets or plain labels fall short. The factory functions put
 * together ordinary Qt layouts; metric and navigation cards then pass theirs to VeltoCard, which
 * paints the box and handles hover and clicks. Colours mostly travel as strings and become QColor
 * where they are drawn. Ownership follows Qt parents, so a widget returned without a parent is the
 * caller's until a layout or parent takes it.
 */
#include "ui/velto/components.hpp"

#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGraphicsLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QSplineSeries>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

#include "core/support/text.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/translate.hpp"

namespace qor::ui::velto {

namespace {

// A string_view need not end in a null byte, so the length goes along with the pointer.
QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// A label cut to `max_lines` lines with an ellipsis; the uncut text stays in the "full_text" property.
class ElidedLabel final : public QLabel
{
public:
    ElidedLabel(const QString& text, int max_lines, QWidget* parent)
        : QLabel(parent)
        , m_full(text)
        , m_lines(max_lines)
    {
        setProperty("full_text", text);
        setTextFormat(Qt::PlainText);
        // An ignored width lets the layout make the label narrower than its text. With the usual
        // policy the text would hold its column open and there would be nothing to cut.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Height for the full line count is asked for even while the text fills fewer lines: two
        // lines at a spacing of 15 reserve 30.
        setMinimumHeight(fontMetrics().lineSpacing() * m_lines);
        refresh();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Each new width cuts afresh from m_full, so a label that grows gets its words back.
        refresh();
    }
    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        // A style sheet set after construction, as card_text does, can change the font, and with
        // it the line height and the place where the text is cut.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            setMinimumHeight(fontMetrics().lineSpacing() * m_lines);
            refresh();
        }
    }

private:
    // Cuts m_full to the current width. A single line goes straight to elidedText. For more,
    // QTextLayout breaks off the first m_lines - 1 lines, and all that is left goes on the last
    // line, elided. With m_lines at 2 and text enough for three lines, the loop takes one line and
    // the second ends in an ellipsis.
    void refresh()
    {
        // A label without a laid-out size may have no content width; line breaking still needs a
        // positive one.
        const int width = std::max(contentsRect().width(), 1);
        const QFontMetrics metrics(font());
        if (m_lines <= 1) {
            setText(metrics.elidedText(m_full, Qt::ElideRight, width));
            return;
        }
        QTextLayout layout(m_full, font());
        layout.beginLayout();
        QStringList lines;
        int consumed = 0;
        while (lines.size() < m_lines - 1) {
            QTextLine line = layout.createLine();
            // The text ran out before the lines did. `consumed` already reaches its end, so `rest`
            // is empty and no last line is added.
            if (!line.isValid()) {
                break;
            }
            line.setLineWidth(width);
            // The line's length counts the space at the break. Trimming it affects what is shown,
            // while `consumed` keeps the full length so that no character is taken twice.
            lines << m_full.mid(line.textStart(), line.textLength()).trimmed();
            consumed = line.textStart() + line.textLength();
        }
        layout.endLayout();
        const QString rest = m_full.mid(consumed);
        if (!rest.isEmpty()) {
            lines << metrics.elidedText(rest, Qt::ElideRight, width);
        }
        setText(lines.join(QLatin1Char('\n')));
    }

    QString m_full;
    int m_lines;
};

// The text goes through translate() before it is measured or shown. With max_lines at 0 the label
// is a plain QLabel and is not cut; from 1 up it is an ElidedLabel, which cuts itself again once
// the style sheet below has changed its font.
QLabel* card_text(
    const QString& spanish, const std::string& color, int size, int weight, QWidget* parent, int max_lines = 0)
{
    const QString shown = translate(spanish);
    QLabel* label = max_lines > 0 ? new ElidedLabel(shown, max_lines, parent) : new QLabel(shown, parent);
    // Left to guess the format, QLabel would render text that looks like HTML as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(label_style(size, weight, color));
    return label;
}

/// A rounded box drawn by hand: style-sheet radii are dropped by Qt whenever they exceed half the height,
/// which leaves a pill square. Here the radius is capped at half the height instead.
class RoundedFrame final : public QFrame
{
public:
    RoundedFrame(QColor fill, QColor border, int radius, QWidget* parent)
        : QFrame(parent)
        , m_fill(fill)
        , m_border(border)
        , m_radius(radius)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side centres the 1-wide pen on the outer pixels, so the border
        // is neither blurred nor cut off at the edge.
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // The smaller side decides: a frame 100 wide and 24 high has an area 23 high, so a larger
        // radius comes down to 11.5 and the ends become half circles.
        const qreal radius = std::min<qreal>(m_radius, std::min(area.height(), area.width()) / 2.0);
        painter.setPen(QPen(m_border, 1));
        painter.setBrush(m_fill);
        painter.drawRoundedRect(area, radius, radius);
    }

private:
    QColor m_fill;
    QColor m_border;
    int m_radius;
};

// Paints whatever circuit_geometry gives for the size at that moment, so traces hung on the right
// or bottom edge follow a resize. Mouse events pass through, so the backdrop takes no clicks from
// the controls it shares the space with.
class CircuitBackground final : public QWidget
{
public:
    CircuitBackground(const VeltoPalette& palette, int height, QWidget* parent)
        : QWidget(parent)
        , m_line(to_qcolor(with_alpha(palette.divider, 0.34)))
        , m_node(to_qcolor(with_alpha(palette.accent, 0.18)))
        , m_node_border(to_qcolor(with_alpha(palette.accent, 0.24)))
    {
        setObjectName(QStringLiteral("velto_circuit_background"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(height);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const CircuitGeometry geometry = circuit_geometry(width(), height());
        for (const QRect& trace : geometry.traces) {
            painter.fillRect(trace, m_line);
        }
        // The circles come after the traces because they lie over the ends of the lines.
        painter.setPen(QPen(m_node_border, 1));
        painter.setBrush(m_node);
        for (const QRect& node : geometry.nodes) {
            painter.drawEllipse(QRectF(node).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    QColor m_line;
    QColor m_node;
    QColor m_node_border;
};

} // namespace

QFrame* rounded_frame(const QColor& fill, const QColor& border, int radius, QWidget* parent)
{
    return new RoundedFrame(fill, border, radius, parent);
}

namespace {

/// Paints a fitted label in place of QLabel: shrunk, then elided, to its width.
class FitToWidth final : public QObject
{
public:
    using QObject::QObject;

protected:
    // Returning true for a paint event keeps QLabel from drawing its own text over this one; other
    // events go on untouched. The font shrinks in steps of 0.5 down to 70 percent, so 20 can fall
    // to 14, and text still too wide there is elided. Only a copy of the font changes: each paint
    // starts from the full size, and a label that widens shows large text again.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* label = qobject_cast<QLabel*>(watched);
        if (label == nullptr || event->type() != QEvent::Paint) {
            return false;
        }
        const QRect area = label->contentsRect();
        const QString text = label->text();
        QFont font = label->font();
        // Qt gives -1 as the point size of a font set in pixels, so the pixel size is used then,
        // and the loop must set the same unit it read.
        const qreal full_size = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize();
        const bool points = font.pointSizeF() > 0;
        qreal size = full_size;
        while (QFontMetricsF(font).horizontalAdvance(text) > area.width() && size > full_size * 0.7) {
            size = std::max(full_size * 0.7, size - 0.5);
            if (points) {
                font.setPointSizeF(size);
            } else {
                // Pixel sizes are whole, so some steps change nothing: from 20, the step to 19.5
                // gives 19 and the step to 19.0 gives 19 again.
                font.setPixelSize(static_cast<int>(size));
            }
        }
        const QFontMetrics metrics(font);
        const bool fits = metrics.horizontalAdvance(text) <= area.width();
        // This runs at every paint, so the tip is written only when it differs. The filter owns
        // the label's tool tip: it holds the whole text while that is cut and is cleared when it
        // fits, whatever other code had put there.
        if (const QString tip = fits ? QString() : text; label->toolTip() != tip) {
            label->setToolTip(tip);
        }
        QPainter painter(label);
        painter.setFont(font);
        painter.setPen(label->palette().color(label->foregroundRole()));
        // Only the label's horizontal alignment is kept; vertically the text is centred.
        const Qt::Alignment horizontal = label->alignment() & Qt::AlignHorizontal_Mask;
        painter.drawText(area,
            static_cast<int>((horizontal != 0 ? horizontal : Qt::AlignLeft) | Qt::AlignVCenter),
            metrics.elidedText(text, Qt::ElideRight, area.width()));
        return true;
    }
};

} // namespace

void fit_label_width(QLabel* label)
{
    // One filter serves every fitted label, as it keeps nothing about any of them. It is made at
    // the first call with the application as its parent, so that call must come after the
    // application object exists. Qt holds a filter once per object, so fitting a label twice does
    // not paint it twice.
    static FitToWidth* painter = new FitToWidth(QCoreApplication::instance());
    label->setWordWrap(false);
    // The text must stop setting a minimum width, or the label would never become narrower than
    // its text and the filter would have nothing to fit.
    label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
    label->setMinimumWidth(0);
    label->installEventFilter(painter);
}

// Shows the text as given, without the translation card_text makes. Counts below 1 become 1, and
// the tool tip is set even when nothing had to be cut.
QLabel* elided_label(const QString& text, int max_lines, QWidget* parent)
{
    auto* label = new ElidedLabel(text, std::max(max_lines, 1), parent);
    label->setToolTip(text);
    return label;
}

// ---------------------------------------------------------------------------------------------------------
// Responsive row

std::string breakpoint_for_width(int width)
{
    // A limit belongs to the wider name: 575 is still xs, 576 is sm, 1399 is xl and 1400 is xxl.
    if (width < 576) {
        return "xs";
    }
    if (width < 768) {
        return "sm";
    }
    if (width < 992) {
        return "md";
    }
    if (width < 1200) {
        return "lg";
    }
    if (width < 1400) {
        return "xl";
    }
    return "xxl";
}

// Walks the names from narrow to wide and keeps the last span found up to `breakpoint`, so a width
// without its own entry takes that of the nearest narrower one. With xs at 12 and md at 6, sm
// gives 12 and lg gives 6. With no entry that far the result is 12, a full row. A name outside the
// list never stops the walk and gets the widest entry.
int span_at(const ColumnSpans& spans, std::string_view breakpoint)
{
    static constexpr std::string_view ORDER[] = { "xs", "sm", "md", "lg", "xl", "xxl" };
    int span = 12;
    for (const auto name : ORDER) {
        if (const auto found = spans.find(std::string(name)); found != spans.end()) {
            // place() counts on a span that fits in one row, so 0 becomes 1 and 20 becomes 12.
            span = std::clamp(found->second, 1, 12);
        }
        if (name == breakpoint) {
            break;
        }
    }
    return span;
}

ResponsiveRow::ResponsiveRow(int spacing, QWidget* parent)
    : QWidget(parent)
    , m_grid(new QGridLayout(this))
{
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(spacing);
    m_grid->setVerticalSpacing(spacing);
    // All 12 columns get the same stretch, used or not, so a span of 6 aims at half the row even
    // with nothing beside it.
    for (int column = 0; column < 12; ++column) {
        m_grid->setColumnStretch(column, 1);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The row becomes the control's parent and keeps its pointer for every later relayout, so a
// control must not be deleted on its own while the row lives. Without spans it takes a full row at
// every width.
void ResponsiveRow::add(QWidget* control, std::optional<ColumnSpans> spans)
{
    control->setParent(this);
    m_items.emplace_back(control, std::move(spans));
    // A control added at the end takes the next free cells: a list that grows a page at a time as it
    // scrolls costs the same per page however long it has grown.
    if (m_items.size() > 1 && breakpoint_for_width(width()) == m_breakpoint) {
        place(m_items.back());
        return;
    }
    // The first control always comes this way, which gives m_breakpoint its value before place()
    // reads it. So does one added after the width has moved to another breakpoint, since the cells
    // already handed out follow the old spans.
    relayout(true);
}

// Sets the control at m_next_row and m_next_column and moves that position past it. A span that
// does not fit in the rest of the row starts a new one: after spans of 6 and 4 the column is 10,
// so another 4 goes to column 0 of the next row and two cells stay empty. A row filled to exactly
// 12 wraps only when the next control comes.
void ResponsiveRow::place(const std::pair<QWidget*, std::optional<ColumnSpans>>& item)
{
    const int span = item.second ? span_at(*item.second, m_breakpoint) : 12;
    if (m_next_column + span > 12) {
        ++m_next_row;
        m_next_column = 0;
    }
    m_grid->addWidget(item.first, m_next_row, m_next_column, 1, span);
    // A child given to a parent that is already on screen stays hidden until it is shown.
    item.first->show();
    m_next_column += span;
}

void ResponsiveRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout(false);
}

// Places everything again, but only when the width has crossed into another breakpoint: going from
// 700 to 760 stays within sm and costs nothing. add() forces it, because there the list has
// changed and the width perhaps not.
void ResponsiveRow::relayout(bool force)
{
    const std::string now = breakpoint_for_width(width());
    if (!force && now == m_breakpoint) {
        return;
    }
    m_breakpoint = now;
    // Every control leaves the grid before the first one returns, since place() starts again at
    // row 0, column 0 and would otherwise hand out cells that are still taken.
    for (const auto& [control, spans] : m_items) {
        m_grid->removeWidget(control);
    }
    m_next_row = 0;
    m_next_column = 0;
    for (const auto& item : m_items) {
        place(item);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Icon box and badge

QFrame* velto_icon(
    std::string_view icon, std::string_view color, const VeltoPalette&, int size, int box_size, QWidget* parent)
{
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("velto_icon"));
    box->setFixedSize(box_size, box_size);
    box->setProperty("fill", qtext(with_alpha(color, 0.10)));
    box->setProperty("border", qtext(with_alpha(color, 0.28)));
    // QLabel is itself a QFrame, so without the object name in the selector this fill and border
    // would also be drawn around labels inside the box. HexArgb keeps the alpha in the colour
    // text.
    box->setStyleSheet(
        QStringLiteral("QFrame#velto_icon { background: %1; border: 1px solid %2; border-radius: %3px; }")
            .arg(to_qcolor(with_alpha(color, 0.10)).name(QColor::HexArgb),
                to_qcolor(with_alpha(color, 0.28)).name(QColor::HexArgb))
            .arg(VeltoRadii::MEDIUM));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    // The glyph takes the colour unchanged (a named colour works), unlike the fill and border.
    layout->addWidget(make_icon_label(icon, to_qcolor(color), size, box), 0, Qt::AlignCenter);
    return box;
}

// Chooses the text colour against the backgrounds as they look under the badge, not as they are in
// the palette. The 0.08 matches the alpha velto_badge gives its fill, so the two must change
// together.
std::string badge_ink(const VeltoPalette& palette, std::string_view tint)
{
    // The text sits on the badge's own tint, a little lighter (or darker) than the surface under it.
    VeltoPalette tinted = palette;
    // The list holds pointers so that the loop writes into `tinted`; the caller's palette stays as
    // it was.
    for (std::string* background : { &tinted.canvas,
             &tinted.canvas_alt,
             &tinted.surface,
             &tinted.surface_high,
             &tinted.surface_soft,
             &tinted.hero_start,
             &tinted.hero_end,
             &tinted.accent_soft }) {
        *background = mix(*background, tint, 0.08);
    }
    return readable_text(tint, tinted);
}

QFrame* velto_badge(
    const QString& text, const VeltoPalette& palette, std::string_view color, std::string_view icon, QWidget* parent)
{
    const std::string tint = color.empty() ? palette.accent : std::string(color);
    auto* badge =
        rounded_frame(to_qcolor(with_alpha(tint, 0.08)), to_qcolor(with_alpha(tint, 0.24)), VeltoRadii::PILL, parent);
    badge->setObjectName(QStringLiteral("velto_badge"));
    badge->setProperty("tint", qtext(tint));
    badge->setProperty("fill", qtext(with_alpha(tint, 0.08)));
    badge->setProperty("border", qtext(with_alpha(tint, 0.24)));
    // Keeps the badge no wider than its contents instead of letting a layout stretch it.
    badge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(badge);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(5);
    if (!icon.empty()) {
        row->addWidget(make_icon_label(icon, to_qcolor(tint), 13, badge));
    }
    auto* label = card_text(text, badge_ink(palette, tint), 10, 700, badge);
    label->setObjectName(QStringLiteral("velto_badge_text"));
    // Badges are written in capitals, and at this small bold size an accented capital (Á, Ó) rises above
    // the font's ascent: a label only as tall as its line cuts the accent off. Room is made above the line,
    // one pixel more than the rise, so nothing touches the edge.
    label->ensurePolished();
    // These metrics match what is drawn only because the label was polished first: until then its
    // font may not yet be the one from the style sheet.
    const QFontMetrics metrics(label->font());
    // The rectangle is measured from the baseline with up as negative, so -top() is the height of
    // the tallest capital. A top of -12 with an ascent of 10 gives a rise of 2 and a margin of 3.
    const int rise = -metrics.tightBoundingRect(QStringLiteral("ÁÉÍÓÚÑ")).top() - metrics.ascent();
    if (rise > 0) {
        label->setContentsMargins(0, rise + 1, 0, 0);
    }
    row->addWidget(label);
    return badge;
}

// ---------------------------------------------------------------------------------------------------------
// Card

VeltoCard::VeltoCard(QWidget* content, const VeltoPalette& palette, CardOptions options, QWidget* parent)
    : QFrame(parent)
    , m_col(std::move(options.col))
    , m_on_click(std::move(options.on_click))
    , m_motion(options.motion.value_or(card_default_motion()))
    , m_bg(options.bgcolor.empty() ? palette.surface_high : options.bgcolor)
    , m_border(options.border_color.empty() ? palette.divider : options.border_color)
    , m_rail(options.rail_color.empty() ? palette.accent : options.rail_color)
    , m_ink(with_alpha(palette.accent, 0.12))
    , m_padding(options.padding)
    , m_radius(options.radius)
{
    setObjectName(QStringLiteral("velto_card"));
    setAttribute(Qt::WA_Hover, true);
    // Only a card that can be clicked grows under the pointer, and not with reduced motion.
    m_hover = m_on_click && !m_motion.reduced;
    m_animation_ms = m_motion.reduced ? 0 : m_motion.fast_ms;
    if (m_on_click) {
        setCursor(Qt::PointingHandCursor);
    }
    // Reduced motion leaves m_animation null, which animate_to() takes as the sign to set the
    // scale at once.
    if (!m_motion.reduced) {
        m_animation = new QPropertyAnimation(this, "scale", this);
        m_animation->setDuration(m_animation_ms);
        m_animation->setEasingCurve(QEasingCurve::OutCubic);
    }
    if (options.height) {
        setFixedHeight(*options.height);
    }
    auto* layout = new QVBoxLayout(this);
    // The rail is 4 wide, the other edges 1: the padding starts inside them.
    layout->setContentsMargins(m_padding + 4, m_padding + 1, m_padding + 1, m_padding + 1);
    layout->setSpacing(0);
    // The layout makes `content` a child of the card; null gives an empty card.
    if (content != nullptr) {
        layout->addWidget(content);
    }
}

// The scale lives only in paintEvent: the box is drawn larger or smaller, while the card's
// geometry, its content and the layout around it stay as they are.
void VeltoCard::set_scale(double scale)
{
    m_scale = scale;
    update();
}

void VeltoCard::animate_to(double scale)
{
    m_target_scale = scale;
    if (m_animation == nullptr) {
        set_scale(scale);
        return;
    }
    // The run starts from the scale reached so far, not from 1.0. If the pointer leaves at 1.01 on
    // the way to 1.02, the card shrinks back from 1.01 without a jump.
    m_animation->stop();
    m_animation->setStartValue(m_scale);
    m_animation->setEndValue(scale);
    m_animation->start();
}

void VeltoCard::click()
{
    if (m_on_click) {
        m_on_click();
    }
}

// With WA_Hover set, one entry of the pointer can bring both Enter and HoverEnter. The second only
// restarts the animation from where it stands. The event goes on to QFrame in any case.
bool VeltoCard::event(QEvent* event)
{
    if (m_hover) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter) {
            animate_to(m_motion.hover_scale);
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave) {
            animate_to(1.0);
        }
    }
    return QFrame::event(event);
}

// Takes only the left button, and only on a card with a callback. Other presses go to QFrame, so a
// parent can still get them.
void VeltoCard::mousePressEvent(QMouseEvent* event)
{
    if (m_on_click && event->button() == Qt::LeftButton) {
        m_pressed = true;
        update();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void VeltoCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_on_click && event->button() == Qt::LeftButton && m_pressed) {
        // Cleared before click(), so the callback meets a card that is no longer pressed.
        m_pressed = false;
        update();
        // Letting go outside the card cancels the click; the pressed look is gone either way.
        if (rect().contains(event->position().toPoint())) {
            click();
        }
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void VeltoCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF base = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPointF centre = base.center();
    // Moving to the centre, scaling and moving back makes the box grow evenly on all sides;
    // scaling alone would push it away from the top left corner.
    painter.translate(centre);
    painter.scale(m_scale, m_scale);
    painter.translate(-centre);
    const qreal radius = std::min<qreal>(m_radius, std::min(base.width(), base.height()) / 2.0);
    QPainterPath shape;
    shape.addRoundedRect(base, radius, radius);
    painter.fillPath(shape, to_qcolor(m_bg));
    // The ink is mostly transparent, so it has to lie over the fill to tint it.
    if (m_pressed) {
        painter.fillPath(shape, to_qcolor(m_ink));
    }
    painter.setPen(QPen(to_qcolor(m_border), 1));
    painter.drawPath(shape);
    // The clip gives the square rail the card's rounded corners. It is set after the border is
    // drawn, since it would cut off the outer half of that line.
    painter.setClipPath(shape);
    painter.fillRect(QRectF(base.left(), base.top(), 4, base.height()), to_qcolor(m_rail));
}

VeltoCard* velto_card(QWidget* content, const VeltoPalette& palette, CardOptions options)
{
    return new VeltoCard(content, palette, std::move(options));
}

// Sets the icon on the left and the title, value and subtitle in a column beside it. A null
// subtitle is left out. No callback is set, so the card neither reacts to clicks nor grows under
// the pointer.
VeltoCard* velto_metric_card(const QString& title,
    QWidget* value_control,
    std::string_view icon,
    std::string_view color,
    const VeltoPalette& palette,
    const VeltoMotion& motion,
    QWidget* subtitle,
    std::optional<ColumnSpans> col)
{
    auto* row_widget = new QWidget;
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(VeltoSpacing::MD);
    row->addWidget(velto_icon(icon, color, palette, 20, 40, row_widget), 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* heading = card_text(title, palette.text_muted, 11, 600, row_widget, 1);
    heading->setObjectName(QStringLiteral("metric_title"));
    lines->addWidget(heading);
    // Amounts can be as long as the shop types them: they shrink or elide, never widen the row of cards.
    if (auto* value_label = qobject_cast<QLabel*>(value_control)) {
        fit_label_width(value_label);
    }
    lines->addWidget(value_control);
    if (subtitle != nullptr) {
        lines->addWidget(subtitle);
    }
    row->addLayout(lines, 1);
    CardOptions options;
    options.col = std::move(col);
    options.padding = VeltoSpacing::MD;
    options.radius = VeltoRadii::MEDIUM;
    options.motion = motion;
    options.bgcolor = palette.surface_high;
    return velto_card(row_widget, palette, std::move(options));
}

// ---------------------------------------------------------------------------------------------------------
// Navigation card

VeltoCard* velto_nav_card(const NavSpec& nav_spec,
    const VeltoPalette& palette,
    const VeltoMotion& motion,
    std::function<void()> on_click,
    bool compact)
{
    auto* content = new QWidget;
    // Presses on the icon or the texts must reach the card, which is what handles the click.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (compact) {
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(VeltoSpacing::SM);
        row->addWidget(velto_icon(nav_spec.icon, nav_spec.color, palette, 19, 38, content), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* title = card_text(nav_spec.title, palette.text, 12, 700, content, 1);
        title->setObjectName(QStringLiteral("nav_title"));
        auto* subtitle = card_text(nav_spec.subtitle, palette.text_muted, 9, 400, content, 1);
        subtitle->setObjectName(QStringLiteral("nav_subtitle"));
        texts->addWidget(title);
        texts->addWidget(subtitle);
        row->addLayout(texts, 1);
        row->addWidget(
            make_icon_label("CHEVRON_RIGHT_ROUNDED", to_qcolor(palette.text_muted), 16, content), 0, Qt::AlignVCenter);
    } else {
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        auto* top = new QHBoxLayout;
        top->addWidget(velto_icon(nav_spec.icon, nav_spec.color, palette, 22, 44, content));
        top->addStretch(1);
        top->addWidget(
            make_icon_label("ARROW_FORWARD_ROUNDED", to_qcolor(palette.text_muted), 18, content), 0, Qt::AlignTop);
        column->addLayout(top);
        column->addSpacing(4);
        auto* title = card_text(nav_spec.title, palette.text, 14, 700, content, 1);
        title->setObjectName(QStringLiteral("nav_title"));
        auto* subtitle = card_text(nav_spec.subtitle, palette.text_muted, 10, 400, content, 2);
        subtitle->setObjectName(QStringLiteral("nav_subtitle"));
        column->addWidget(title);
        column->addWidget(subtitle);
        // The card's height is fixed, so this takes up the spare room and keeps the two texts
        // together.
        column->addStretch(1);
    }
    CardOptions options;
    options.col = nav_spec.col;
    options.on_click = std::move(on_click);
    options.motion = motion;
    options.bgcolor = nav_spec.featured ? palette.surface_high : palette.surface;
    options.border_color = nav_spec.featured ? with_alpha(nav_spec.color, compact ? 0.36 : 0.42) : palette.divider;
    if (compact) {
        options.height = 76;
        options.padding = VeltoSpacing::SM;
        options.radius = VeltoRadii::MEDIUM;
    } else {
        // Fixed heights keep cards of one kind level in a row however long their subtitles are;
        // the texts were cut to one or two lines above to suit.
        options.height = nav_spec.featured ? 142 : 132;
    }
    auto* card = velto_card(content, palette, std::move(options));
    // Replaces the name "velto_card" from the constructor, so a search by that name does not find
    // navigation cards.
    card->setObjectName(QStringLiteral("nav_card_%1").arg(nav_spec.id));
    card->setProperty("route_id", nav_spec.id);
    return card;
}

// ---------------------------------------------------------------------------------------------------------
// Mini chart

MiniChartData prepare_mini_chart(
    const std::vector<double>& values, const std::vector<std::string>& labels, std::string_view currency_symbol)
{
    MiniChartData data;
    // The last values are kept and set against the right end. If there are 7 points, 3 values get
    // a pad of 4 and land in slots 4 to 6, while of 10 values the first 3 are dropped. Slots
    // before the pad's end keep the struct's defaults.
    const std::size_t kept_values = std::min<std::size_t>(values.size(), MINI_CHART_POINTS);
    const std::size_t value_pad = MINI_CHART_POINTS - kept_values;
    for (std::size_t index = 0; index < kept_values; ++index) {
        const double amount = values[values.size() - kept_values + index];
        // max(0.0, x) as the chart reads it: negatives and NaN both become 0.
        data.values[value_pad + index] = amount > 0.0 ? amount : 0.0;
    }
    // Labels are aligned by their own count, so a value and its label meet by their distance from
    // the end even when the lists differ in length.
    const std::size_t kept_labels = std::min<std::size_t>(labels.size(), MINI_CHART_POINTS);
    const std::size_t label_pad = MINI_CHART_POINTS - kept_labels;
    for (std::size_t index = 0; index < kept_labels; ++index) {
        data.labels[label_pad + index] = labels[labels.size() - kept_labels + index];
    }
    const double largest = *std::max_element(data.values.begin(), data.values.end());
    // With nothing but zeros the value axis would run from 0 to 0; 1.0 gives it a height and the
    // line lies along the bottom.
    data.maximum = largest == 0.0 ? 1.0 : largest;
    for (std::size_t index = 0; index < MINI_CHART_POINTS; ++index) {
        data.tooltips[index] =
            data.labels[index] + "  " + std::string(currency_symbol) + text::format_grouped(data.values[index]);
    }
    return data;
}

QWidget* velto_mini_chart(const std::vector<double>& values,
    const std::vector<std::string>& labels,
    const VeltoPalette& palette,
    const VeltoMotion& motion,
    int height,
    std::string_view currency_symbol)
{
    const MiniChartData data = prepare_mini_chart(values, labels, currency_symbol);

    auto* series = new QSplineSeries;
    QStringList tooltips;
    for (std::size_t index = 0; index < MINI_CHART_POINTS; ++index) {
        series->append(static_cast<double>(index), data.values[index]);
        tooltips << QString::fromStdString(data.tooltips[index]);
    }
    // The texts stay attached to the points, but hovering shows none.
    series->setProperty("point_tooltips", tooltips);
    series->setProperty("tooltips_enabled", false);
    QPen line(to_qcolor(palette.accent));
    line.setWidth(3);
    line.setCapStyle(Qt::RoundCap);
    line.setJoinStyle(Qt::RoundJoin);
    series->setPen(line);
    series->setPointsVisible(false);

    auto* chart = new QChart;
    // The chart takes over the series, and later the axes; the view takes the chart and `root` the
    // view, so deleting `root` frees them all.
    chart->addSeries(series);
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setBackgroundRoundness(0);
    if (motion.reduced) {
        chart->setAnimationOptions(QChart::NoAnimation);
    } else {
        chart->setAnimationOptions(QChart::SeriesAnimations);
        chart->setAnimationDuration(motion.standard_ms);
        chart->setAnimationEasingCurve(QEasingCurve::OutCubic);
    }

    auto* axis_x = new QValueAxis;
    axis_x->setObjectName(QStringLiteral("axis_x"));
    // Points stand at whole numbers from 0, and the 0.2 on each side leaves room for the thick
    // round line ends. The range is written for x from 0 to 6, so it must change along with
    // MINI_CHART_POINTS.
    axis_x->setRange(-0.2, 6.2);
    axis_x->setLabelsVisible(false);
    axis_x->setGridLineVisible(false);
    axis_x->setMinorGridLineVisible(false);
    axis_x->setLinePen(QPen(to_qcolor(palette.divider), 1));
    auto* axis_y = new QValueAxis;
    axis_y->setObjectName(QStringLiteral("axis_y"));
    // Room above the highest point: a maximum of 100 gives an axis up to 118. A spline can swing a
    // little above its points and would be cut off without it.
    axis_y->setRange(0.0, data.maximum * 1.18);
    axis_y->setLabelsVisible(false);
    axis_y->setLineVisible(false);
    axis_y->setGridLineColor(to_qcolor(with_alpha(palette.text_muted, 0.16)));
    chart->addAxis(axis_x, Qt::AlignBottom);
    chart->addAxis(axis_y, Qt::AlignLeft);
    // A series can attach only to axes its chart already holds, so this follows addAxis.
    // Unattached, it would not follow the ranges set above.
    series->attachAxis(axis_x);
    series->attachAxis(axis_y);

    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("velto_mini_chart"));
    root->setFixedHeight(height);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* view = new QChartView(chart, root);
    view->setObjectName(QStringLiteral("mini_chart_view"));
    view->setRenderHint(QPainter::Antialiasing);
    // Leaves 24 of the height for the gap and the labels: 120 gives a view of 96. Heights of 24 or
    // less still give 1.
    view->setFixedHeight(std::max(height - 24, 1));
    view->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    view->setProperty("tooltip_bgcolor", QString::fromStdString(palette.surface_high));
    column->addWidget(view);
    auto* label_row = new QHBoxLayout;
    label_row->setSpacing(0);
    for (std::size_t index = 0; index < MINI_CHART_POINTS; ++index) {
        auto* label = card_text(QString::fromStdString(data.labels[index]), palette.text_muted, 9, 400, root);
        label->setObjectName(QStringLiteral("mini_chart_label_%1").arg(index));
        label->setAlignment(Qt::AlignCenter);
        // The same stretch for each label spreads them evenly under the chart, in place of the
        // axis labels switched off above.
        label_row->addWidget(label, 1);
    }
    column->addLayout(label_row);
    return root;
}

// ---------------------------------------------------------------------------------------------------------
// Circuit background

CircuitGeometry circuit_geometry(int width, int height)
{
    // `horizontal` and `vertical` are the gaps to the edges that from_right and from_bottom
    // choose.
    struct Trace
    {
        bool from_right;
        int horizontal;
        bool from_bottom;
        int vertical;
        int w;
        int h;
    };
    // clang-format off
    static constexpr Trace TRACES[9] = {
        { false, 28, false, 38, 220, 2 },  { false, 246, false, 38, 2, 54 }, { false, 246, false, 90, 170, 2 },
        { true, 36, false, 62, 190, 2 },   { true, 224, false, 62, 2, 68 },  { true, 224, false, 128, 130, 2 },
        { false, 82, true, 34, 260, 2 },   { false, 340, true, 34, 2, 52 },  { true, 74, true, 54, 270, 2 },
    };
    // clang-format on
    CircuitGeometry geometry;
    for (std::size_t index = 0; index < 9; ++index) {
        const Trace& trace = TRACES[index];
        // From the right, the trace's own width is taken off too, so the gap is measured to its
        // near end: at a width of 1000, the trace with gap 36 and width 190 starts at 774 and ends
        // at 964.
        const int x = trace.from_right ? width - trace.horizontal - trace.w : trace.horizontal;
        const int y = trace.from_bottom ? height - trace.vertical - trace.h : trace.vertical;
        geometry.traces[index] = QRect(x, y, trace.w, trace.h);
    }
    // These are top left corners of circles 12 across, set by hand over traces hung on the left
    // edge, so only the height enters. The first has its centre at y 39, the middle of the 2-thick
    // trace at y 38. A trace that moves needs its circle moved as well.
    const QPoint nodes[5] = { { 28, 33 }, { 241, 84 }, { 410, 85 }, { 80, height - 39 }, { 335, height - 91 } };
    for (std::size_t index = 0; index < 5; ++index) {
        geometry.nodes[index] = QRect(nodes[index], QSize(12, 12));
    }
    return geometry;
}

QWidget* velto_circuit_background(const VeltoPalette& palette, int height, QWidget* parent)
{
    return new CircuitBackground(palette, height, parent);
}

} // namespace qor::ui::velto
