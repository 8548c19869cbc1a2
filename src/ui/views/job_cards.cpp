/*
 * Shows a lane's jobs as a wrapping grid of painted cards. A list model turns each job into
 * ready-made texts, one per role; a delegate reads those texts through the index and paints one
 * card; a list view places the tiles and scrolls them. Sizing runs the other way: on construction
 * and on resize the view works out its column count from its width and pushes a tile width into
 * the delegate, which adds a height fixed by its fonts. The tiles therefore share one size, which
 * the view relies on when it treats its items as uniform. New jobs arrive as a whole shared list
 * through a model reset.
 */
#include "ui/views/job_cards.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <algorithm>
#include <utility>

#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui {

namespace {

// The grid's padding is 12 and its spacing 14: each tile keeps half the spacing around its card, and the
// view's margins make up the rest of the padding.
constexpr int GUTTER = 7;
// Gives 12 - 7 = 5, so an outer card stands 5 + 7 = 12 from the view's edge, while two neighbours
// stand 7 + 7 = 14 apart.
constexpr int VIEW_MARGIN = 12 - GUTTER;
// A card's padding, inside its 4-wide rail and 1-wide border.
constexpr int PADDING = 14;
// The gap between a card's four lines. It occurs three times in tile_height, and paint steps over
// it after each of the first three lines.
constexpr int LINE_SPACING = 9;
constexpr int ROW_SPACING = 6;
constexpr int ICON_BOX = 38;
constexpr int ARROW = 15;

// Each span has to divide 12 evenly, because fit_tiles gets the column count by integer division:
// 12/12 = 1, 12/6 = 2, 12/4 = 3 and 12/3 = 4.
const velto::ColumnSpans CARD_SPANS { { "xs", 12 }, { "md", 6 }, { "lg", 4 }, { "xxl", 3 } };

// Starts from the application's font so the cards follow its family, and sizes it in pixels, the
// unit of the card's paddings and boxes.
QFont text_font(int pixel_size, bool bold, bool italic = false, bool monospace = false)
{
    QFont font = QApplication::font();
    if (monospace) {
        font.setFamily(QStringLiteral("monospace"));
        // The hint lets Qt choose a fixed-width substitute where no family has the name asked for.
        font.setStyleHint(QFont::Monospace);
    }
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

/// Draws `text` wrapped into at most `max_lines` lines of `area`, the last one cut with an ellipsis.
void draw_lines(QPainter& painter, const QRectF& area, const QString& text, const QFont& font, int max_lines)
{
    const QFontMetricsF metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    // A word longer than the line, such as an error code without blanks, is broken inside instead
    // of running out of the area.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // The layout only finds the break positions; the text itself is drawn below with drawText, so
    // that the last line can be shortened.
    std::vector<std::pair<int, int>> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the next line is created, since it decides how many
        // characters this line takes.
        line.setLineWidth(area.width());
        lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    painter.setFont(font);
    const auto shown = std::min<std::size_t>(lines.size(), static_cast<std::size_t>(max_lines));
    for (std::size_t i = 0; i < shown; ++i) {
        QString piece = i + 1 == shown ? text.mid(lines[i].first) : text.mid(lines[i].first, lines[i].second);
        // Trimming drops the blank that wrapping leaves at a line's end, which would otherwise
        // count towards the width.
        piece = metrics.elidedText(piece.trimmed(), Qt::ElideRight, area.width());
        const QRectF line_area(
            area.left(), area.top() + static_cast<qreal>(i) * metrics.height(), area.width(), metrics.height());
        painter.drawText(line_area, Qt::AlignLeft | Qt::AlignVCenter, piece);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Model

LaneJobsModel::LaneJobsModel(std::string currency, QObject* parent)
    : QAbstractListModel(parent)
    , m_currency(std::move(currency))
{
}

// Takes a share of the list without copying the jobs; the reset makes attached views drop what
// they knew about the old rows. A null pointer is allowed and empties the model.
void LaneJobsModel::set_jobs(std::shared_ptr<const std::vector<business::BoardJob>> jobs)
{
    beginResetModel();
    m_jobs = std::move(jobs);
    endResetModel();
}

int LaneJobsModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent has no children, as Qt expects of a flat list, and a model that was never
    // filled counts as empty.
    return parent.isValid() || m_jobs == nullptr ? 0 : static_cast<int>(m_jobs->size());
}

QVariant LaneJobsModel::data(const QModelIndex& index, int role) const
{
    // Outside the rows the answer is an empty QVariant, which the delegate's toString turns into
    // an empty text.
    if (!index.isValid() || m_jobs == nullptr || index.row() >= rowCount()) {
        return {};
    }
    const business::BoardJob& job = (*m_jobs)[static_cast<std::size_t>(index.row())];
    // Names and data are shown as any text is: known phrases translated.
    switch (role) {
    case EquipmentRole:
    case Qt::DisplayRole:
        return source_text(qs(business::board_equipment_text(job)));
    case ClientRole:
        return source_text(qs(business::board_client_text(job)));
    case PriceRole:
        // The price, like the order label below, skips the phrase translation that the other texts
        // go through.
        return qs(business::board_price_text(job, m_currency));
    case StatusRole:
        return source_text(qs(business::board_status_text(job)));
    case ReceivedRole:
        return source_text(qs(business::board_received_text(job)));
    case FailureRole:
        return source_text(qs(business::board_failure_text(job)));
    case OrderRole:
        return qs(business::board_order_label(job));
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------------------------------------
// Card painting

/// Paints the job card of a row in its tile: the card surface with the lane's border and the accent rail,
/// then its four lines (icon, names and price; status badge and date; failure; order and arrow).
class CardDelegate final : public QStyledItemDelegate
{
public:
    // Colours, fonts and the arrow's pixmap are prepared once here, so that painting a card only
    // has to use them. `color` is the lane's colour; its fainter versions fill and outline the
    // icon box and the badge.
    CardDelegate(const velto::VeltoPalette& palette, const std::string& color, QObject* parent)
        : QStyledItemDelegate(parent)
        , m_surface(velto::to_qcolor(palette.surface_high))
        , m_border(velto::to_qcolor(color))
        , m_rail(velto::to_qcolor(palette.accent))
        , m_text(velto::to_qcolor(palette.text))
        , m_muted(velto::to_qcolor(palette.text_muted))
        , m_ink(velto::to_qcolor(color))
        , m_icon_fill(velto::to_qcolor(velto::with_alpha(color, 0.10)))
        , m_icon_border(velto::to_qcolor(velto::with_alpha(color, 0.28)))
        , m_badge_fill(velto::to_qcolor(velto::with_alpha(color, 0.08)))
        , m_badge_border(velto::to_qcolor(velto::with_alpha(color, 0.24)))
        , m_badge_ink(velto::to_qcolor(velto::badge_ink(palette, color)))
        , m_glyph(velto::icon_glyph("BUILD_CIRCLE_ROUNDED"))
        , m_glyph_font(velto::icon_font(18))
        , m_arrow(velto::make_icon("ARROW_FORWARD_ROUNDED", m_ink, ARROW).pixmap(ARROW, ARROW))
        , m_equipment_font(text_font(14, true))
        , m_price_font(text_font(12, true))
        , m_client_font(text_font(11, false))
        , m_received_font(text_font(10, false))
        , m_failure_font(text_font(11, false, true))
        , m_order_font(text_font(9, false, false, true))
        , m_badge_font(text_font(10, true))
    {
        // The equipment and the client are stacked with 1 pixel between them; paint places them
        // with the same sum, so the two have to agree.
        const int names = QFontMetrics(m_equipment_font).height() + 1 + QFontMetrics(m_client_font).height();
        m_line1 = std::max({ ICON_BOX, names, QFontMetrics(m_price_font).height() });
        // The badge's text has 5 pixels above and 5 below it.
        m_badge_height = QFontMetrics(m_badge_font).height() + 10;
        m_line2 = std::max(m_badge_height, QFontMetrics(m_received_font).height());
        // Room for two lines is reserved even when a job has no failure text, which keeps the
        // cards equally high.
        m_line3 = 2 * QFontMetrics(m_failure_font).height();
        m_line4 = std::max(ARROW, QFontMetrics(m_order_font).height());
    }

    /// The height of a card with its tile's gutters.
    [[nodiscard]] int tile_height() const noexcept
    {
        // The fixed part is 14 for the gutters, 30 for padding and border and 27 for the three
        // gaps, 71 in all; the four line heights come on top.
        return 2 * GUTTER + 2 * (PADDING + 1) + m_line1 + m_line2 + m_line3 + m_line4 + 3 * LINE_SPACING;
    }

    // Announces the change for an invalid index, meaning no particular row, so that the view lays
    // its items out again. An unchanged width, as in a resize of the height alone, causes no new
    // layout.
    void set_tile_width(int width)
    {
        if (width != m_tile_width) {
            m_tile_width = width;
            Q_EMIT sizeHintChanged(QModelIndex());
        }
    }

    // Ignores the row on purpose: the view declares uniform item sizes, so a size that varied by
    // row would be laid out wrongly.
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return { m_tile_width, tile_height() };
    }

    // Works down the card with `top`, adding each line's height and the gap in the order
    // tile_height sums them. A change to one line's height belongs in the constructor, otherwise
    // the card's content and its tile drift apart.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The extra half pixel puts the 1-wide outline on pixel centres, which keeps it sharp
        // under antialiasing: a tile starting at 0 has its card edge at 7.5, so the line covers
        // pixel 7.
        const QRectF card = QRectF(option.rect).adjusted(GUTTER + 0.5, GUTTER + 0.5, -GUTTER - 0.5, -GUTTER - 0.5);
        // The radius is held to half the shorter side, so the corners cannot overlap in a very
        // small tile.
        const qreal radius = std::min<qreal>(velto::VeltoRadii::LARGE, std::min(card.width(), card.height()) / 2.0);
        QPainterPath shape;
        shape.addRoundedRect(card, radius, radius);
        painter->fillPath(shape, m_surface);
        painter->setPen(QPen(m_border, 1));
        painter->drawPath(shape);
        // The inner save and restore confine the clip to the rail, which needs it to follow the
        // card's rounded corners.
        painter->save();
        painter->setClipPath(shape);
        painter->fillRect(QRectF(card.left(), card.top(), 4, card.height()), m_rail);
        painter->restore();

        // The left side makes room for the 4-wide rail, the other sides for the 1-wide border.
        const QRectF area = card.adjusted(PADDING + 4, PADDING + 1, -PADDING - 1, -PADDING - 1);
        const auto text = [&index](int role) { return index.data(role).toString(); };
        qreal top = area.top();

        // Line 1: icon box, equipment above client, price.
        const QRectF box(area.left(), top + (m_line1 - ICON_BOX) / 2.0, ICON_BOX, ICON_BOX);
        painter->setPen(QPen(m_icon_border, 1));
        painter->setBrush(m_icon_fill);
        const QRectF box_edge = box.adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal box_radius = std::min<qreal>(velto::VeltoRadii::MEDIUM, box_edge.height() / 2.0);
        painter->drawRoundedRect(box_edge, box_radius, box_radius);
        painter->setFont(m_glyph_font);
        painter->setPen(m_ink);
        // The icon is a character of the icon font, so it is centred like text and coloured by the
        // pen.
        painter->drawText(box, Qt::AlignCenter, m_glyph);

        const QString price = text(PriceRole);
        // The price is measured first and keeps its full width; the names get what is left and are
        // shortened.
        const qreal price_width = QFontMetricsF(m_price_font).horizontalAdvance(price);
        painter->setFont(m_price_font);
        painter->setPen(m_text);
        painter->drawText(
            QRectF(area.right() - price_width, top, price_width, m_line1), Qt::AlignRight | Qt::AlignVCenter, price);
        const qreal names_left = box.right() + ROW_SPACING;
        // With an area 260 wide and a price of 50, the names start at 38 + 6 = 44 and get 260 - 50
        // - 6 - 44 = 160. A price that leaves no room gives 0, not a negative width.
        const qreal names_width = std::max<qreal>(0, area.right() - price_width - ROW_SPACING - names_left);
        const QFontMetricsF equipment_metrics(m_equipment_font);
        const QFontMetricsF client_metrics(m_client_font);
        const qreal names_top = top + (m_line1 - equipment_metrics.height() - 1 - client_metrics.height()) / 2.0;
        painter->setFont(m_equipment_font);
        painter->drawText(QRectF(names_left, names_top, names_width, equipment_metrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            equipment_metrics.elidedText(text(EquipmentRole), Qt::ElideRight, names_width));
        painter->setFont(m_client_font);
        painter->setPen(m_muted);
        painter->drawText(
            QRectF(names_left, names_top + equipment_metrics.height() + 1, names_width, client_metrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            client_metrics.elidedText(text(ClientRole), Qt::ElideRight, names_width));
        top += m_line1 + LINE_SPACING;

        // Line 2: the status badge, the received date at the right.
        const QString received = text(ReceivedRole);
        const qreal received_width = QFontMetricsF(m_received_font).horizontalAdvance(received);
        painter->setFont(m_received_font);
        // Uses the muted pen still set from the client's name, so reordering these steps would
        // change the date's colour.
        painter->drawText(QRectF(area.right() - received_width, top, received_width, m_line2),
            Qt::AlignRight | Qt::AlignVCenter,
            received);
        const QFontMetricsF badge_metrics(m_badge_font);
        // The 20 is the badge's side padding, 10 on each side. With an area of 260 and a date of
        // 60, the status may take 260 - 60 - 6 - 20 = 174 before it is shortened.
        const qreal badge_room = std::max<qreal>(0, area.width() - received_width - ROW_SPACING - 20);
        const QString status = badge_metrics.elidedText(text(StatusRole), Qt::ElideRight, badge_room);
        // The outline is inset by half a pixel like the card's, hence the 1 taken off the width
        // and the height.
        const QRectF badge(area.left() + 0.5,
            top + (m_line2 - m_badge_height) / 2.0 + 0.5,
            badge_metrics.horizontalAdvance(status) + 20 - 1,
            m_badge_height - 1);
        painter->setPen(QPen(m_badge_border, 1));
        painter->setBrush(m_badge_fill);
        painter->drawRoundedRect(badge, badge.height() / 2.0, badge.height() / 2.0);
        painter->setFont(m_badge_font);
        painter->setPen(m_badge_ink);
        painter->drawText(badge, Qt::AlignCenter, status);
        top += m_line2 + LINE_SPACING;

        // Line 3: the failure, two lines at most.
        painter->setPen(m_muted);
        draw_lines(*painter, QRectF(area.left(), top, area.width(), m_line3), text(FailureRole), m_failure_font, 2);
        top += m_line3 + LINE_SPACING;

        // Line 4: the order label, the arrow at the right.
        painter->setFont(m_order_font);
        painter->drawText(QRectF(area.left(), top, std::max<qreal>(0, area.width() - ARROW - ROW_SPACING), m_line4),
            Qt::AlignLeft | Qt::AlignVCenter,
            text(OrderRole));
        painter->drawPixmap(QPointF(area.right() - ARROW, top + (m_line4 - ARROW) / 2.0), m_arrow);
        painter->restore();
    }

private:
    QColor m_surface;
    QColor m_border;
    QColor m_rail;
    QColor m_text;
    QColor m_muted;
    // Has to stay declared above m_arrow: members are initialised in declaration order, and the
    // arrow's pixmap is drawn in this colour.
    QColor m_ink;
    QColor m_icon_fill;
    QColor m_icon_border;
    QColor m_badge_fill;
    QColor m_badge_border;
    QColor m_badge_ink;
    QString m_glyph;
    QFont m_glyph_font;
    QPixmap m_arrow;
    QFont m_equipment_font;
    QFont m_price_font;
    QFont m_client_font;
    QFont m_received_font;
    QFont m_failure_font;
    QFont m_order_font;
    QFont m_badge_font;
    // The line heights are taken from the fonts once, in the constructor, and stay fixed for the
    // delegate's life.
    int m_line1 = 0;
    int m_line2 = 0;
    int m_line3 = 0;
    int m_line4 = 0;
    int m_badge_height = 0;
    // Stays 0 until the view's first fit_tiles, which runs at the end of the view's constructor.
    int m_tile_width = 0;
};

// ---------------------------------------------------------------------------------------------------------
// View

JobCardView::JobCardView(const velto::VeltoPalette& palette, const std::string& color, QWidget* parent)
    : QListView(parent)
    , m_cards(new CardDelegate(palette, color, this))
{
    setObjectName(QStringLiteral("job_cards"));
    // Setting a delegate does not pass its ownership to the view; it is freed because the view is
    // also its parent.
    setItemDelegate(m_cards);
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    setUniformItemSizes(true);
    // The space between cards is already inside each tile as its gutter.
    setSpacing(0);
    // The delegate paints no selected, focused or hovered state, so these are switched off here
    // and in the lines below.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(false);
    viewport()->setAttribute(Qt::WA_Hover, false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(VIEW_MARGIN, VIEW_MARGIN, VIEW_MARGIN, VIEW_MARGIN);
    // Needs `this->`, because the parameter of the same name hides the widget's own palette.
    QPalette colors = this->palette();
    colors.setColor(QPalette::Base, velto::to_qcolor(palette.surface_soft));
    colors.setColor(QPalette::Window, velto::to_qcolor(palette.surface_soft));
    setPalette(colors);
    // Comes last because the room it measures depends on the frame and viewport margins set above.
    fit_tiles();
}

// Checks every row's rectangle in viewport coordinates, so the cost grows with the lane. A card
// cut by the edge counts as in view.
std::vector<int> JobCardView::rows_in_view() const
{
    std::vector<int> rows;
    const QRect shown = viewport()->rect();
    const int count = model() == nullptr ? 0 : model()->rowCount();
    for (int row = 0; row < count; ++row) {
        if (visualRect(model()->index(row, 0)).intersects(shown)) {
            rows.push_back(row);
        }
    }
    return rows;
}

void JobCardView::resizeEvent(QResizeEvent* event)
{
    // Runs before the base handler, so that the layout made there already uses the new tile width.
    fit_tiles();
    QListView::resizeEvent(event);
}

void JobCardView::fit_tiles()
{
    // The room is the list's own layout width: it counts the scroll bar whether it shows or not, so that its
    // coming and going does not change the number of columns; a line's tiles stay within its last pixel.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    // At least 1, so that a view without a size yet still gets a positive room.
    const int room = std::max(1, maximumViewportSize().width() - bar - 1);
    m_columns = 12 / std::max(1, velto::span_at(CARD_SPANS, velto::breakpoint_for_width(room)));
    // The division rounds down so that a full line always fits: a room of 1000 with three columns
    // gives 333, which uses 999, while 334 would need 1002 and push the third card to the next
    // line.
    m_cards->set_tile_width(room / m_columns);
}

} // namespace qor::ui
