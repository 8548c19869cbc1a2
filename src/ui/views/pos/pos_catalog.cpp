/*
 * Shows the products on sale as a scrolling grid of painted cards and reports which card, or which
 * card's QR box, the user picked. The model keeps a shared list of products and the positions in
 * it to show, so a filtered view is just another list of positions. The grid computes card
 * rectangles from the viewport width and scroll value, and the delegate paints one card into the
 * rectangle it is handed. Painting, hit testing and tooltips go through the same rectangle
 * helpers, so what is drawn and what answers the mouse agree. Hover and press state live in the
 * grid as row numbers and are dropped when the model resets.
 */
#include "ui/views/pos/pos_catalog.hpp"

#include <QEasingCurve>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolTip>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/business/sale.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"

namespace qor::ui {

namespace {

// The card's parts, as the card widgets of the grid laid them out.
constexpr int RAIL = 4;
constexpr int RADIUS = 18;
constexpr int BAND_HEIGHT = 70;
constexpr int ICON_BOX = 44;
constexpr int ICON_SIZE = 20;
constexpr int QR_BOX = 34;
constexpr int QR_GLYPH = 18;
constexpr int BODY_MARGIN = 10;
/// A name takes two lines at most and the box of a product without one this height.
constexpr int NAME_LINES = 2;
constexpr int UNNAMED_HEIGHT = 35;
constexpr int SCROLL_STEP = 20;

QColor color(std::string_view token)
{
    return velto::to_qcolor(token);
}

QFont sized(QFont font, int pixels, bool bold)
{
    font.setPixelSize(pixels);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

/// Inside the rail and the 1-wide border.
QRect content_rect(const QRect& card)
{
    // A card 200 wide leaves a content 195 wide: 4 go to the rail, 1 to the right border. The
    // band, the icon, the QR box and the name are all placed from this rectangle.
    return card.adjusted(RAIL, 1, -1, -1);
}

QRect band_rect(const QRect& card)
{
    const QRect content = content_rect(card);
    return { content.left(), content.top(), content.width(), BAND_HEIGHT };
}

/// The band's row, inside its margins.
QRect band_inner(const QRect& card)
{
    return band_rect(card).adjusted(6, 2, -2, -2);
}

QRect icon_rect(const QRect& card)
{
    // On a card 200 wide the inner band is 187 by 66, so 109 pixels are free beside the two boxes;
    // the icon starts 55 pixels in and 11 down.
    const QRect inner = band_inner(card);
    // The icon sits centred in what the QR box leaves of the band, an odd pixel to its left.
    const int free = std::max(0, inner.width() - ICON_BOX - QR_BOX);
    return { inner.left() + (free + 1) / 2, inner.top() + (inner.height() - ICON_BOX) / 2, ICON_BOX, ICON_BOX };
}

QFont name_font(const QFont& base)
{
    return sized(base, 12, true);
}

/// Where the name is written: two lines high, or the box of the text for a product without a name.
QRect name_rect(const QRect& card, const QFont& base, bool named)
{
    const QRect content = content_rect(card);
    // The cap keeps a named card no taller in this part than an unnamed one: a line spacing of 15
    // gives 30, while 18 would give 36 and is held to 35.
    const int height =
        named ? std::min(UNNAMED_HEIGHT, NAME_LINES * QFontMetrics(name_font(base)).lineSpacing()) : UNNAMED_HEIGHT;
    return { content.left() + BODY_MARGIN,
        content.top() + BAND_HEIGHT + BODY_MARGIN,
        std::max(0, content.width() - 2 * BODY_MARGIN),
        height };
}

/// `text` cut to `lines` lines of `width`, the last one with an ellipsis, as the elided labels cut names.
QString elided_lines(const QString& text, const QFont& font, int width, int lines)
{
    // Lays out all lines but the last by word wrapping, then gives everything not yet consumed to
    // the last line and elides it there. Text that fits in the earlier lines leaves no rest, so no
    // extra line is added.
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList kept;
    qsizetype consumed = 0;
    while (kept.size() < lines - 1) {
        QTextLine line = layout.createLine();
        // An invalid line means the text has run out before the allowed lines were filled.
        if (!line.isValid()) {
            break;
        }
        // The width must be set before the start and length are read, since it decides where the
        // line breaks.
        line.setLineWidth(width);
        // Trimming drops the space at which the line wrapped; consumed still counts it, so no
        // character is lost or repeated.
        kept << text.mid(line.textStart(), line.textLength()).trimmed();
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    const QString rest = text.mid(consumed);
    if (!rest.isEmpty()) {
        kept << metrics.elidedText(rest, Qt::ElideRight, width);
    }
    return kept.join(QLatin1Char('\n'));
}

} // namespace

// ---- model -----------------------------------------------------------------------------------------

CatalogModel::CatalogModel(std::string currency, QObject* parent)
    : QAbstractListModel(parent)
    , m_currency(std::move(currency))
    , m_stock_prefix(source_text(QStringLiteral("Stk: ")))
{
}

// Swaps the list and the shown positions inside one reset, so a view never pairs new positions
// with old products. The positions are stored unchecked and must all lie within items. Without a
// list the positions are emptied too, which makes rowCount 0 and keeps item from dereferencing
// null.
void CatalogModel::show_rows(CatalogItems items, std::vector<std::size_t> shown)
{
    beginResetModel();
    m_items = std::move(items);
    m_shown = std::move(shown);
    if (!m_items) {
        m_shown.clear();
    }
    endResetModel();
}

// Goes from row to product in two steps: with shown positions 4, 9 and 12, row 1 is product 9 of
// the list. A row outside the shown positions throws from at.
const business::CatalogProduct& CatalogModel::item(int row) const
{
    return (*m_items)[m_shown.at(static_cast<std::size_t>(row))];
}

int CatalogModel::rowCount(const QModelIndex& parent) const
{
    // A flat list has rows only under the invalid root index; a card has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_shown.size());
}

QVariant CatalogModel::data(const QModelIndex& index, int role) const
{
    // Turns away indexes that are invalid, out of range or from another model, so item is called
    // below only with a row that exists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const business::CatalogProduct& shown = item(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return qs(shown.nombre);
    case ProductIdRole:
        return qs(shown.id);
    case StockTextRole:
        return m_stock_prefix + QString::number(shown.cantidad);
    case PriceTextRole:
        return qs(m_currency + text::format_fixed(business::numeric_amount(shown.precioVenta), 0, true));
    default:
        return {};
    }
}

Qt::ItemFlags CatalogModel::flags(const QModelIndex& index) const
{
    // Enabled without selectable: the view can still make a card current for the keyboard, but it
    // can't be selected.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// ---- delegate --------------------------------------------------------------------------------------

ProductCardDelegate::ProductCardDelegate(const velto::VeltoPalette& palette, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_palette(palette)
    , m_unnamed(source_text(QStringLiteral("Producto sin nombre")))
    , m_qr_tooltip(source_text(QStringLiteral("Ficha QR")))
{
}

// Shared by the painting, the tooltip and the grid's click test, so a change here moves all three.
// For a card 200 wide at the origin the box covers x 163 to 196; the + 1 is there because
// QRect::right is the last pixel inside, not the edge after it.
QRect ProductCardDelegate::qr_rect(const QRect& card)
{
    const QRect inner = band_inner(card);
    return { inner.right() + 1 - QR_BOX, inner.top(), QR_BOX, QR_BOX };
}

// Paints from back to front: surface and border, band, icon, QR box, then the texts. Each inner
// save and restore confines a transform or clip to its block, so the scale of a hovered card
// doesn't reach its contents.
void ProductCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect card = option.rect;
    // Null when another kind of widget uses this delegate; the card is then drawn at its plain
    // size.
    const auto* grid = qobject_cast<const ProductGrid*>(option.widget);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // The card itself: only its surface lifts on hover, its contents stay in place.
    {
        painter->save();
        // Half a pixel inwards puts a 1-wide antialiased line on pixel centres, so it stays sharp.
        const QRectF base = QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5);
        const double scale = grid != nullptr ? grid->scale_of(index.row()) : 1.0;
        const QPointF centre = base.center();
        // Moving the centre to the origin and back makes the card grow evenly on all sides. At a
        // scale of 1.02 a card 200 wide gains about 2 pixels left and right, which is why the grid
        // repaints 3 pixels around a card.
        painter->translate(centre);
        painter->scale(scale, scale);
        painter->translate(-centre);
        const qreal radius = std::min<qreal>(RADIUS, std::min(base.width(), base.height()) / 2.0);
        QPainterPath shape;
        shape.addRoundedRect(base, radius, radius);
        painter->fillPath(shape, color(m_palette.surface_high));
        if (option.state & QStyle::State_Sunken) {
            painter->fillPath(shape, color(velto::with_alpha(m_palette.accent, 0.12)));
        }
        const bool focused = (option.state & QStyle::State_HasFocus) != 0;
        painter->setPen(QPen(color(focused ? m_palette.accent : m_palette.divider), focused ? 2 : 1));
        painter->drawPath(shape);
        // The clip makes the straight rail follow the card's rounded left corners. It comes after
        // the border is drawn, or it would cut off the outer half of the line.
        painter->setClipPath(shape);
        painter->fillRect(QRectF(base.left(), base.top(), RAIL, base.height()), color(m_palette.accent));
        painter->restore();
    }

    // The band, rounded at the top only.
    const QRect band = band_rect(card);
    {
        painter->save();
        painter->setClipRect(band);
        QPainterPath top;
        // The path runs 18 pixels past the band, 88 high instead of 70, so its lower rounded
        // corners fall outside the clip and the band ends in a straight edge.
        top.addRoundedRect(QRectF(band.adjusted(0, 0, 0, RADIUS)), RADIUS, RADIUS);
        painter->fillPath(top, color(velto::with_alpha(m_palette.accent, 0.08)));
        painter->restore();
    }
    const QRect icon = icon_rect(card);
    QPainterPath icon_box;
    icon_box.addRoundedRect(
        QRectF(icon).adjusted(0.5, 0.5, -0.5, -0.5), velto::VeltoRadii::MEDIUM, velto::VeltoRadii::MEDIUM);
    painter->fillPath(icon_box, color(velto::with_alpha(m_palette.accent, 0.10)));
    painter->setPen(QPen(color(velto::with_alpha(m_palette.accent, 0.28)), 1));
    painter->drawPath(icon_box);
    painter->setFont(velto::icon_font(ICON_SIZE));
    painter->setPen(color(m_palette.accent));
    painter->drawText(icon, Qt::AlignCenter, velto::icon_glyph("SHOPPING_BAG_ROUNDED"));

    const QRect qr = qr_rect(card);
    QPainterPath qr_box;
    qr_box.addRoundedRect(QRectF(qr), 6, 6);
    painter->fillPath(qr_box, color(velto::with_alpha("#000000", 0.1)));
    painter->setPen(color(m_palette.accent));
    painter->setFont(velto::icon_font(QR_GLYPH));
    painter->drawText(qr, Qt::AlignCenter, velto::icon_glyph("QR_CODE_2"));

    // The name, the stock and the price.
    const QString text = index.data(Qt::DisplayRole).toString();
    const QRect name = name_rect(card, option.font, !text.isEmpty());
    const QFont font = name_font(option.font);
    painter->setFont(font);
    painter->setPen(color(m_palette.text));
    if (text.isEmpty()) {
        painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, m_unnamed);
    } else {
        // The name arrives already broken into lines, so word wrap is left out here; the fallback
        // text for an unnamed product is not, and wraps by itself. A width of at least 1 is passed
        // for layout on very narrow cards.
        painter->drawText(
            name, Qt::AlignLeft | Qt::AlignVCenter, elided_lines(text, font, std::max(name.width(), 1), NAME_LINES));
    }
    const QFont stock_font = sized(option.font, 10, false);
    const QFont price_font = sized(option.font, 14, true);
    const QString stock_text = index.data(StockTextRole).toString();
    const QString price = index.data(PriceTextRole).toString();
    // The row is as tall as its laid-out texts, which may be a pixel taller than the fonts' heights.
    const int facts_height = std::max(QFontMetrics(stock_font).boundingRect(QRect(), 0, stock_text).height(),
        QFontMetrics(price_font).boundingRect(QRect(), 0, price).height());
    // QRect::bottom is the last row inside the name, so + 1 steps below it and + 2 is the gap.
    const QRect facts(name.left(), name.bottom() + 1 + 2, name.width(), facts_height);
    const int price_width = std::min(QFontMetrics(price_font).horizontalAdvance(price), facts.width());
    painter->setFont(price_font);
    painter->setPen(color(m_palette.success));
    painter->drawText(facts, Qt::AlignRight | Qt::AlignVCenter, price);
    painter->setFont(stock_font);
    painter->setPen(color(m_palette.text_muted));
    // The price is measured first and keeps its room; the stock gets the rest less 4 pixels and is
    // elided. In a row 175 wide a price of 40 leaves the stock 131.
    const QRect stock = facts.adjusted(0, 0, -(price_width + 4), 0);
    painter->drawText(stock,
        Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(stock_font).elidedText(stock_text, Qt::ElideRight, stock.width()));
    painter->restore();
}

QSize ProductCardDelegate::sizeHint(const QStyleOptionViewItem& /*option*/, const QModelIndex& /*index*/) const
{
    // A fixed size at the widest card; the grid places its cards by column_span and card_height
    // instead.
    return { CARD_MAX_WIDTH, static_cast<int>(std::lround(CARD_MAX_WIDTH / TILE_ASPECT)) };
}

// Answers each tooltip request over a card, with the QR box tested before the name. Anywhere else
// on the card it hides a tooltip still showing from one of those two areas. The name is shown in
// full, as the painted one may be cut.
bool ProductCardDelegate::helpEvent(
    QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        if (qr_rect(option.rect).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), m_qr_tooltip, view);
            return true;
        }
        const QString name = index.data(Qt::DisplayRole).toString();
        if (!name.isEmpty() && name_rect(option.rect, option.font, true).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), name, view);
            return true;
        }
        QToolTip::hideText();
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ---- view ------------------------------------------------------------------------------------------

ProductGrid::ProductGrid(const velto::VeltoPalette& palette, const velto::VeltoMotion& motion, QWidget* parent)
    : QAbstractItemView(parent)
    , m_motion(motion)
{
    setObjectName(QStringLiteral("products_grid"));
    // The view doesn't take ownership of a delegate, so the parent is what frees it.
    setItemDelegate(new ProductCardDelegate(palette, this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A click never takes the focus from the search field, where a scanner types.
    setFocusPolicy(Qt::TabFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Without tracking, moves arrive only while a button is held and hovering would go unnoticed.
    setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // With reduced motion there is no animation object; set_hovered tests for that before it
    // starts one.
    if (!m_motion.reduced) {
        m_lift = new QVariantAnimation(this);
        m_lift->setDuration(m_motion.fast_ms);
        m_lift->setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(m_lift, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_hover_scale = value.toDouble();
            // The animation may still tick after the pointer has left the cards, when there is no
            // row to repaint.
            if (m_hovered >= 0) {
                viewport()->update(visualRect(model()->index(m_hovered, 0)).adjusted(-3, -3, 3, 3));
            }
        });
    }
}

// Takes over the card by making it a child of the viewport and disposes of the one before; null
// just removes it. The new card must not be the current one, which is scheduled for deletion here.
// Deferred deletion lets a handler still running inside the old card finish.
void ProductGrid::set_empty_card(QWidget* card)
{
    if (!m_empty_card.isNull()) {
        m_empty_card->hide();
        m_empty_card->setParent(nullptr);
        m_empty_card->deleteLater();
    }
    m_empty_card = card;
    if (card != nullptr) {
        // Changing the parent hides a widget, so show has to come after it.
        card->setParent(viewport());
        place_empty_card();
        card->show();
    }
}

QWidget* ProductGrid::empty_card() const
{
    return m_empty_card.data();
}

void ProductGrid::place_empty_card()
{
    if (!m_empty_card.isNull()) {
        m_empty_card->setGeometry(0, 0, viewport()->width(), m_empty_card->sizeHint().height());
    }
}

double ProductGrid::scale_of(int row) const
{
    return row == m_hovered ? m_hover_scale : 1.0;
}

int ProductGrid::row_count() const
{
    // Gives 0 without a model, so callers that stop at 0 need no null test of their own.
    return model() != nullptr ? model()->rowCount() : 0;
}

// Returns the left edge and width of a column, in viewport pixels. The column counts from 0 and
// must not be negative, as the loop below ends only on reaching it.
std::pair<int, int> ProductGrid::column_span(int column) const
{
    const int space = viewport()->width() - (COLUMNS - 1) * GAP;
    const int widest = ProductCardDelegate::CARD_MAX_WIDTH;
    if (space >= COLUMNS * widest) {
        // Cards at their widest, the room left shared evenly before, between and after them.
        const int extra = (space - COLUMNS * widest) / (COLUMNS + 1);
        // With 40 pixels to spare and three columns, extra is 10: one share before the first card
        // and one more beside each gap. What the division leaves over stays at the right.
        return { extra + column * (widest + GAP + extra), widest };
    }
    // Equal shares in 64ths of a pixel, each rounded and its rounding carried to the next, as a grid layout
    // shares its width between stretching columns.
    const int share = std::max(0, space) * 64 / COLUMNS;
    int carried = 0;
    int left = 0;
    for (int at = 0;; ++at) {
        carried += share;
        // Adding 32 rounds to the nearest pixel. For 200 pixels in three columns the share is
        // 4266: the first width is 67 and carries -22, the second 66 and carries 20, the third 67,
        // which adds up to 200 again.
        const int width = (carried + 32) / 64;
        carried -= width * 64;
        if (at == column) {
            return { left, width };
        }
        left += width + GAP;
    }
}

int ProductGrid::card_height() const
{
    // Taken from column 0 for all cards, so a line stays level even where widths differ by a
    // pixel. The minimum of 1 keeps the line pitch usable as a divisor in indexAt and paintEvent.
    return std::max(1, static_cast<int>(std::lround(column_span(0).second / ProductCardDelegate::TILE_ASPECT)));
}

QRect ProductGrid::card_rect(int row) const
{
    const auto [left, width] = column_span(row % COLUMNS);
    const int height = card_height();
    return { left, row / COLUMNS * (height + GAP), width, height };
}

QRect ProductGrid::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() >= row_count()) {
        return {};
    }
    return card_rect(index.row()).translated(0, -verticalOffset());
}

// EnsureVisible moves as little as needed: in a view 400 high scrolled to 100, a card from 450 to
// 549 ends at 550, past 500, so the target is 150. The scroll bar clamps targets outside its
// range, such as a negative one from centring a card in the first line.
void ProductGrid::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid()) {
        return;
    }
    const QRect card = card_rect(index.row());
    const int height = viewport()->height();
    const int top = verticalOffset();
    int target = top;
    switch (hint) {
    case PositionAtTop:
        target = card.top();
        break;
    case PositionAtBottom:
        target = card.bottom() + 1 - height;
        break;
    case PositionAtCenter:
        target = card.center().y() - height / 2;
        break;
    case EnsureVisible:
        if (card.top() < top) {
            target = card.top();
        } else if (card.bottom() + 1 > top + height) {
            target = card.bottom() + 1 - height;
        }
        break;
    }
    verticalScrollBar()->setValue(target);
}

// Points in the gaps and after the last card hit nothing. With cards 100 high and a gap of 10 the
// pitch is 110, so y 215 is 105 into its line and falls in the gap.
QModelIndex ProductGrid::indexAt(const QPoint& point) const
{
    const int y = point.y() + verticalOffset();
    const int height = card_height();
    const int pitch = height + GAP;
    if (model() == nullptr || y < 0 || y % pitch >= height) {
        return {};
    }
    for (int column = 0; column < COLUMNS; ++column) {
        const auto [left, width] = column_span(column);
        if (point.x() >= left && point.x() < left + width) {
            const int row = y / pitch * COLUMNS + column;
            return row < row_count() ? model()->index(row, 0, rootIndex()) : QModelIndex();
        }
    }
    return {};
}

// After a reset the same row numbers may stand for other products. Forgetting the press makes a
// release that comes later do nothing instead of choosing whatever now sits in that row.
void ProductGrid::reset()
{
    m_hovered = -1;
    m_hover_scale = 1.0;
    m_pressed = -1;
    QAbstractItemView::reset();
}

// Steps by one card, by a line or by a page and clamps at the ends rather than staying put: with
// three columns and 7 cards, down from row 5 aims at 8 and lands on 6.
QModelIndex ProductGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers /*modifiers*/)
{
    const int count = row_count();
    if (count == 0) {
        return {};
    }
    const QModelIndex current = currentIndex();
    if (!current.isValid()) {
        return model()->index(0, 0, rootIndex());
    }
    // A page is the number of whole lines in view, but at least one, so the page keys still move
    // in a very low view.
    const int page = std::max(1, viewport()->height() / (card_height() + GAP)) * COLUMNS;
    int row = current.row();
    switch (action) {
    case MoveLeft:
    case MovePrevious:
        row -= 1;
        break;
    case MoveRight:
    case MoveNext:
        row += 1;
        break;
    case MoveUp:
        row -= COLUMNS;
        break;
    case MoveDown:
        row += COLUMNS;
        break;
    case MovePageUp:
        row -= page;
        break;
    case MovePageDown:
        row += page;
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = count - 1;
        break;
    }
    return model()->index(std::clamp(row, 0, count - 1), 0, rootIndex());
}

int ProductGrid::horizontalOffset() const
{
    return 0;
}

int ProductGrid::verticalOffset() const
{
    return verticalScrollBar()->value();
}

bool ProductGrid::isIndexHidden(const QModelIndex& /*index*/) const
{
    return false;
}

void ProductGrid::setSelection(const QRect& /*rect*/, QItemSelectionModel::SelectionFlags /*command*/)
{
    // Cards are chosen, never selected.
}

QRegion ProductGrid::visualRegionForSelection(const QItemSelection& /*selection*/) const
{
    return {};
}

// Sets the scroll range from the current number of cards and their height. Three lines of 100 with
// gaps of 10 make 320, as the last line has no gap after it; a view 200 high then scrolls from 0
// to 120.
void ProductGrid::updateGeometries()
{
    const int lines = (row_count() + COLUMNS - 1) / COLUMNS;
    const int content = lines == 0 ? 0 : lines * (card_height() + GAP) - GAP;
    verticalScrollBar()->setSingleStep(SCROLL_STEP);
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
    place_empty_card();
    QAbstractItemView::updateGeometries();
}

void ProductGrid::paintEvent(QPaintEvent* event)
{
    const int count = row_count();
    if (count == 0 || column_span(0).second <= 0) {
        return;
    }
    QPainter painter(viewport());
    const QRect area = event->rect();
    const int pitch = card_height() + GAP;
    // Only lines that touch the area to repaint are visited, so the cost follows what is visible
    // and not the size of the catalog.
    const int first_line = std::max(0, (area.top() + verticalOffset()) / pitch);
    const int last_line = (area.bottom() + verticalOffset()) / pitch;
    const QModelIndex current = currentIndex();
    for (int line = first_line; line <= last_line; ++line) {
        for (int column = 0; column < COLUMNS; ++column) {
            const int row = line * COLUMNS + column;
            if (row >= count) {
                // Rows only grow from here on, so the first one past the end finishes the whole
                // paint.
                return;
            }
            const QModelIndex index = model()->index(row, 0, rootIndex());
            QStyleOptionViewItem option;
            initViewItemOption(&option);
            option.rect = visualRect(index);
            if (!option.rect.adjusted(-3, -3, 3, 3).intersects(area)) {
                continue;
            }
            // Assigned, not added to, so the delegate sees just the states decided here. A press
            // on the QR box doesn't show the card as pressed.
            option.state = QStyle::State_Enabled;
            if (row == m_hovered) {
                option.state |= QStyle::State_MouseOver;
            }
            if (row == m_pressed && !m_pressed_qr) {
                option.state |= QStyle::State_Sunken;
            }
            if (hasFocus() && index == current) {
                option.state |= QStyle::State_HasFocus;
            }
            itemDelegateForIndex(index)->paint(&painter, option, index);
        }
    }
}

void ProductGrid::resizeEvent(QResizeEvent* event)
{
    QAbstractItemView::resizeEvent(event);
    place_empty_card();
}

// Enter and Space choose the current card; the Menu key and Shift+F10 ask for its QR. Other keys,
// or any key while no card is current, go to the base class, which moves through moveCursor.
void ProductGrid::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    const bool shift_f10 = event->key() == Qt::Key_F10 && (event->modifiers() & Qt::ShiftModifier);
    if (current.isValid()) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            Q_EMIT product_chosen(current.row());
            event->accept();
            return;
        case Qt::Key_Menu:
            Q_EMIT qr_requested(current.row());
            event->accept();
            return;
        default:
            if (shift_f10) {
                Q_EMIT qr_requested(current.row());
                event->accept();
                return;
            }
            break;
        }
    }
    QAbstractItemView::keyPressEvent(event);
}

// Only records the press; the choice is made on release. The base handler isn't called, so
// pressing neither selects nor changes the current card.
void ProductGrid::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        event->ignore();
        return;
    }
    m_pressed = index.row();
    m_pressed_qr = ProductCardDelegate::qr_rect(visualRect(index)).contains(event->position().toPoint());
    viewport()->update(visualRect(index).adjusted(-3, -3, 3, 3));
    event->accept();
}

void ProductGrid::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_pressed < 0) {
        event->ignore();
        return;
    }
    const int pressed = m_pressed;
    // Cleared before the signals go out, so a slot that reloads the catalog finds no press
    // pending.
    m_pressed = -1;
    const QModelIndex pressed_index = model()->index(pressed, 0, rootIndex());
    // Taken before setCurrentIndex, which may scroll, so the release point is tested against the
    // card as it stood under the pointer.
    const QRect card = visualRect(pressed_index);
    viewport()->update(card.adjusted(-3, -3, 3, 3));
    const QPoint at = event->position().toPoint();
    event->accept();
    // Letting go outside the pressed card cancels the click.
    if (!card.contains(at)) {
        return;
    }
    setCurrentIndex(pressed_index);
    // As with a button on a card: the QR box answers a click that starts and ends on it, the card any
    // other click that ends on it.
    if (!m_pressed_qr) {
        Q_EMIT product_chosen(pressed);
    } else if (ProductCardDelegate::qr_rect(card).contains(at)) {
        Q_EMIT qr_requested(pressed);
    }
}

void ProductGrid::mouseMoveEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    set_hovered(index.isValid() ? index.row() : -1);
    event->accept();
}

// Qt sends this event in place of the second press. Without it the second release would find no
// pressed row and the click would be lost.
void ProductGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Each click of a double click counts, as on any button.
    mousePressEvent(event);
}

bool ProductGrid::viewportEvent(QEvent* event)
{
    // No move event tells that the pointer has left the viewport, so the hover is ended here.
    if (event->type() == QEvent::Leave) {
        set_hovered(-1);
    }
    return QAbstractItemView::viewportEvent(event);
}

void ProductGrid::set_hovered(int row)
{
    // Moves within one card stop here, or each of them would start the animation again.
    if (row == m_hovered) {
        return;
    }
    if (m_hovered >= 0) {
        // Asked for while m_hovered still names the old row; the repaint itself comes later, when
        // scale_of gives that row 1.0, so the old card drops back at once.
        viewport()->update(visualRect(model()->index(m_hovered, 0, rootIndex())).adjusted(-3, -3, 3, 3));
    }
    m_hovered = row;
    viewport()->setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (row < 0) {
        return;
    }
    if (m_lift != nullptr) {
        m_lift->stop();
        // The scale is shared by whichever card is hovered, so it returns to 1.0 before the new
        // card takes it over.
        m_hover_scale = 1.0;
        m_lift->setStartValue(1.0);
        m_lift->setEndValue(m_motion.hover_scale);
        m_lift->start();
    }
    viewport()->update(visualRect(model()->index(row, 0, rootIndex())).adjusted(-3, -3, 3, 3));
}

} // namespace qor::ui
