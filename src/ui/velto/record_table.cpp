/*
 * Builds tables of records whose cells can hold action icons, a leading icon, a photo thumbnail,
 * text, a colour chip and a badge. The model stores no cell contents: it keeps a row count and a
 * cell function, and the delegate pulls what it draws from that function, role by role. Painting,
 * clicks and tooltips take their rectangles from the same helpers, so what is drawn is also what
 * reacts. Thumbnails are decoded on a worker and handed back to the UI thread, which caches them
 * and repaints. The functions at the end create the view and add a busy ring and an empty-state
 * label, both children of the viewport found again by object name; the view needs its model before
 * the label is added.
 */
#include "ui/velto/record_table.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <utility>

#include "ui/velto/busy_ring.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/velto/worker_pool.hpp"

namespace qor::ui {

namespace {

constexpr int PAD = 8;
constexpr int GAP = 7;
constexpr int THUMBNAIL_CACHE = 400; // pixmaps kept; the rows in view need a few dozen

QColor role_color(const std::string& color)
{
    return velto::to_qcolor(color);
}

// One action of a cell, unpacked from its variant map into the types the painter takes.
struct ActionView
{
    std::string icon;
    QColor color;
    QString tooltip;
};

// Reverses action_list(), so both must use the same three keys. A cell without action data yields
// an empty list. The order is kept, because an action's position is the number reported by
// action_triggered.
std::vector<ActionView> actions_of(const QModelIndex& index)
{
    std::vector<ActionView> out;
    for (const QVariant& item : index.data(ActionsRole).toList()) {
        const QVariantMap map = item.toMap();
        out.push_back({ map.value(QStringLiteral("icon")).toString().toStdString(),
            map.value(QStringLiteral("color")).value<QColor>(),
            map.value(QStringLiteral("tooltip")).toString() });
    }
    return out;
}

// The 4 pixels part the icons from what follows, so a cell without icons gets no gap at all.
// paint() and thumbnail_rect() both start from this width and must go on agreeing.
int leading_width(std::size_t icons)
{
    return icons == 0 ? 0 : static_cast<int>(icons) * RecordTableDelegate::ICON_BOX + 4;
}

QFont sized(QFont font, int pixels, bool bold)
{
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Takes the larger of the two ratios, so the result fills the square and overhangs on one axis.
// For 400x300 and a side of 100 the ratios are 0.25 and 0.333, which gives 133x100. An empty
// source returns the plain square, which also avoids dividing by zero.
QSize scaled_to_cover(QSize source, int side)
{
    if (source.isEmpty()) {
        return { side, side };
    }
    const double scale = std::max(double(side) / source.width(), double(side) / source.height());
    return { std::max(1, int(source.width() * scale + 0.5)), std::max(1, int(source.height() * scale + 0.5)) };
}

constexpr int BADGE_ICON = 13;
constexpr int BADGE_ICON_GAP = 5;

QFont badge_font_of(const QFont& base)
{
    return sized(base, 10, true);
}

// Callers use this to place the pill before it is drawn, and paint_badge() uses it for the pill
// itself, so a change here moves both together.
int badge_height(const QFont& badge_font)
{
    return QFontMetrics(badge_font).height() + 10;
}

/// The kit's badge: a pill tinted with its colour, an optional icon in the colour, then the text.
void paint_badge(QPainter* painter,
    QPoint at,
    int max_width,
    const QModelIndex& index,
    const QFont& badge_font,
    const velto::VeltoPalette& palette)
{
    const QString badge = index.data(BadgeTextRole).toString();
    const QString icon = index.data(BadgeIconRole).toString();
    const QColor colour = index.data(BadgeColorRole).value<QColor>();
    const QFontMetrics metrics(badge_font);
    const int icon_room = icon.isEmpty() ? 0 : BADGE_ICON + BADGE_ICON_GAP;
    // The 20 is the 10 pixel inset on each side of the pill. With an icon and a max_width of 120,
    // the text may take 120 - 20 - 18 = 82 pixels. A very narrow column is clamped to zero instead
    // of passing a negative width.
    const QString shown = metrics.elidedText(badge, Qt::ElideRight, std::max(0, max_width - 20 - icon_room));
    const QRect pill(at.x(), at.y(), metrics.horizontalAdvance(shown) + 20 + icon_room, badge_height(badge_font));
    QPainterPath path;
    // The half pixel inset puts the one pixel outline on pixel centres, so antialiasing does not
    // smear it over two rows. A radius of half the height makes the ends fully round.
    path.addRoundedRect(QRectF(pill).adjusted(0.5, 0.5, -0.5, -0.5), pill.height() / 2.0, pill.height() / 2.0);
    QColor fill = colour;
    fill.setAlphaF(0.08);
    QColor border = colour;
    border.setAlphaF(0.24);
    painter->fillPath(path, fill);
    painter->setPen(border);
    painter->drawPath(path);
    QRect text_area = pill.adjusted(10, 0, -10, 0);
    if (!icon.isEmpty()) {
        painter->setFont(velto::icon_font(BADGE_ICON));
        painter->setPen(colour);
        painter->drawText(QRect(text_area.left(), pill.top(), BADGE_ICON, pill.height()),
            Qt::AlignCenter,
            velto::icon_glyph(icon.toStdString()));
        // Moves the left edge alone. The pill was widened by the same icon_room, so what remains
        // is exactly the width measured for the text.
        text_area.setLeft(text_area.left() + icon_room);
    }
    painter->setFont(badge_font);
    // The text does not take the badge colour directly: readable_text() derives its colour from
    // the badge colour and the palette. name() yields the colour without its alpha.
    painter->setPen(QColor(velto::readable_text(colour.name().toStdString(), palette).c_str()));
    painter->drawText(text_area, Qt::AlignCenter, shown);
}

} // namespace

// Packs the value for LeadingIconRole. paint() reads the same three keys, so a renamed key must
// change in both places.
QVariant leading_icon(std::string_view icon, const QColor& color, int size)
{
    return QVariantMap { { QStringLiteral("icon"),
                             QString::fromUtf8(icon.data(), static_cast<qsizetype>(icon.size())) },
        { QStringLiteral("color"), color },
        { QStringLiteral("size"), size } };
}

// Packs the value for ActionsRole, which actions_of() unpacks. Reordering the list changes the
// action numbers that listeners receive.
QVariant action_list(const std::vector<CellAction>& actions)
{
    QVariantList list;
    for (const CellAction& action : actions) {
        list.push_back(QVariantMap { { QStringLiteral("icon"), QString::fromStdString(action.icon) },
            { QStringLiteral("color"), action.color },
            { QStringLiteral("tooltip"), action.tooltip } });
    }
    return list;
}

// ---- model -----------------------------------------------------------------------------------------

RecordTableModel::RecordTableModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent)
    , m_headers(std::move(headers))
{
}

// Replaces the whole content and makes attached views drop their indexes. A negative count is
// taken as zero. The "more rows" state is cleared too, so set_more_rows() has to come after this
// call, while the request function itself is kept.
void RecordTableModel::reset_rows(int row_count, CellFn cell)
{
    beginResetModel();
    m_rows = std::max(0, row_count);
    m_cell = std::move(cell);
    m_more = false;
    m_more_asked = false;
    endResetModel();
}

// row_count is the new total, not the number of rows added: with 50 rows, append_rows(80) inserts
// rows 50 to 79. The cell function stays the same, so it must already be able to answer for the
// new rows when this is called.
void RecordTableModel::append_rows(int row_count)
{
    if (m_rows > 0 && columnCount() > 0) {
        // What the present rows show may have been refreshed with them (a badge, a photo).
        Q_EMIT dataChanged(index(0, 0), index(m_rows - 1, columnCount() - 1));
    }
    // A total that has not grown refreshes the present rows and stops here; rows are not removed
    // this way.
    if (row_count <= m_rows) {
        return;
    }
    beginInsertRows({}, m_rows, row_count - 1);
    m_rows = row_count;
    endInsertRows();
}

// Announces one column as changed, with no roles named, so views read it afresh without a reset
// and keep their scroll position. A column out of range is ignored.
void RecordTableModel::column_changed(int column)
{
    if (m_rows > 0 && column >= 0 && column < columnCount()) {
        Q_EMIT dataChanged(index(0, column), index(m_rows - 1, column));
    }
}

void RecordTableModel::set_more_request(std::function<void()> request)
{
    m_more_request = std::move(request);
}

// Also re-arms the request: after fetchMore() has asked once, nothing more is asked until this is
// called again, even if the value of more is the same as before.
void RecordTableModel::set_more_rows(bool more)
{
    m_more = more;
    m_more_asked = false;
}

// Views ask this as they reach the end of the rows. It answers yes for the top level alone, while
// more rows are known to exist, a request function is set and no request is pending.
bool RecordTableModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && m_more && !m_more_asked && m_more_request;
}

void RecordTableModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent)) {
        return;
    }
    // Set before the call, because the request may answer at once through set_more_rows(), which
    // clears the flag. Setting it afterwards would overwrite that answer and block later requests.
    m_more_asked = true;
    m_more_request();
}

// Keeps one value per section and role. A value stored for Qt::DisplayRole has no effect, since
// headerData() answers that role from the header texts first.
void RecordTableModel::set_header_role(int section, int role, const QVariant& value)
{
    m_header_roles.insert({ section, role }, value);
    Q_EMIT headerDataChanged(Qt::Horizontal, section, section);
}

// Changes the item flags and emits nothing. A view from make_record_table() starts with
// NoSelection, so its selection mode has to be set as well before rows can be selected.
void RecordTableModel::set_selectable(bool selectable)
{
    m_selectable = selectable;
}

// The table is flat: a valid parent is a cell, and cells have no children.
int RecordTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int RecordTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_headers.size());
}

// Rejects indexes that are invalid, out of range or from another model before they reach the cell
// function. Before the first reset_rows() there is no such function, and every role reads as
// empty.
QVariant RecordTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || !m_cell) {
        return {};
    }
    return m_cell(index.row(), index.column(), role);
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_headers.size()) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return m_headers.at(section);
    }
    // A pair that was not set gives an invalid value, which leaves the header at its default look.
    return m_header_roles.value({ section, role });
}

Qt::ItemFlags RecordTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    return m_selectable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled;
}

// ---- delegate --------------------------------------------------------------------------------------

RecordTableDelegate::RecordTableDelegate(const velto::VeltoPalette& palette, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_palette(palette)
    , m_thumbnails(THUMBNAIL_CACHE)
{
}

// QRect::center() rounds down for even heights, and the + 1 makes up for it. In a 64 pixel cell
// starting at 0 the centre is 31, so a 40 pixel box would start at 31 - 20 + 1 = 12 and leave 12
// pixels above and below.
QRect RecordTableDelegate::action_rect(const QRect& cell, int action)
{
    return { cell.left() + PAD + action * ICON_BOX, cell.center().y() - ICON_BOX / 2 + 1, ICON_BOX, ICON_BOX };
}

void RecordTableDelegate::set_standard_action_box(int side)
{
    m_standard_box = side;
}

// Painting, clicks and tooltips all ask here for an action's box. Cells with StandardCellRole use
// the side given to set_standard_action_box() and start flush with the cell's left edge, without
// PAD. A side of zero or less falls back to the ordinary boxes.
QRect RecordTableDelegate::cell_action_rect(const QRect& cell, int action, const QModelIndex& index) const
{
    if (m_standard_box <= 0 || !index.data(StandardCellRole).toBool()) {
        return action_rect(cell, action);
    }
    return { cell.left() + action * m_standard_box,
        cell.center().y() - m_standard_box / 2 + 1,
        m_standard_box,
        m_standard_box };
}

// paint() and editorEvent() both pass the cell's action count, so the clickable square lies where
// the photo was drawn.
QRect RecordTableDelegate::thumbnail_rect(const QRect& cell, int leading_icons)
{
    return { cell.left() + PAD + leading_width(static_cast<std::size_t>(leading_icons)),
        cell.center().y() - THUMBNAIL / 2 + 1,
        THUMBNAIL,
        THUMBNAIL };
}

// Looks in the cache alone and, unlike thumbnail(), starts no load.
bool RecordTableDelegate::has_thumbnail(const QString& path) const
{
    return m_thumbnails.contains(path);
}

// Returns the cached pixmap, or null after starting a load if none was started yet. The cache owns
// the pixmap and may delete it on a later insert, so use the pointer at once and do not keep it. A
// path that failed is remembered, so repaints do not decode a bad file over and over.
const QPixmap* RecordTableDelegate::thumbnail(const QString& path) const
{
    if (const QPixmap* cached = m_thumbnails.object(path)) {
        return cached;
    }
    if (m_loading.contains(path) || m_failed.contains(path)) {
        return nullptr;
    }
    // Marked before the work starts: the cell may be painted many times while the file is
    // decoding, and each paint would otherwise queue another load.
    m_loading.insert(path);
    // Photos are full-size camera files: they are decoded, already shrunk, away from the UI thread.
    QPointer<const RecordTableDelegate> self(this);
    const int side = THUMBNAIL * 2; // sharp on high-density screens
    // The worker uses its own copies of path and side and merely carries self along. The delegate
    // and its sets are touched later, in the queued call.
    start_in_background([self, path, side] {
        QImage image =
            read_scaled_image(path.toStdString(), [side](QSize size) { return scaled_to_cover(size, side); });
        // Brings the result to the application's thread, where a QPixmap may be made; that is why
        // a QImage crosses over. The call is posted to the application object because the delegate
        // may be gone by then, which self.isNull() catches.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, path, image = std::move(image)] {
                if (self.isNull()) {
                    return;
                }
                // thumbnail() is const because painting is, so self points to a const delegate.
                // The cast lets the finished load be recorded.
                auto* delegate = const_cast<RecordTableDelegate*>(self.data());
                delegate->m_loading.remove(path);
                if (image.isNull()) {
                    delegate->m_failed.insert(path);
                    return;
                }
                // The cache takes ownership. Once a pixmap is evicted its path is in neither set,
                // so the next paint that needs it loads it again.
                delegate->m_thumbnails.insert(path, new QPixmap(QPixmap::fromImage(image)));
                // Relies on the view being the delegate's parent, as make_record_table() sets it
                // up. The whole viewport is repainted, because the rows showing this path are not
                // recorded.
                if (auto* view = qobject_cast<QAbstractItemView*>(delegate->parent())) {
                    view->viewport()->update();
                }
            },
            Qt::QueuedConnection);
    });
    return nullptr;
}

// Leaves the cell to the widget style, so it looks like an ordinary table cell. A badge takes the
// place of the cell's own text and icon. The actions come last, on top of either.
void RecordTableDelegate::paint_standard(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect cell = option.rect;
    if (index.data(BadgeTextRole).toString().isEmpty()) {
        QStyledItemDelegate::paint(painter, option, index);
    } else {
        // The row's ground as the style draws it, then the badge alone on it.
        QStyleOptionViewItem ground(option);
        // Fills the option from the model, text and icon included, so the clearing below has to
        // come after it.
        initStyleOption(&ground, index);
        ground.text.clear();
        ground.icon = QIcon();
        ground.features &= ~(QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration);
        const QWidget* widget = option.widget;
        // The widget's own style is preferred so that the view's style sheet applies to the ground
        // as well.
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &ground, painter, widget);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QFont badge_font = badge_font_of(option.font);
        paint_badge(painter,
            { cell.left() + PAD, cell.center().y() - badge_height(badge_font) / 2 + 1 },
            cell.width() - 2 * PAD,
            index,
            badge_font,
            m_palette);
        painter->restore();
    }
    paint_actions(painter, cell, index);
}

// Lays the cell out from left to right, with x as the running left edge: actions, leading icon,
// thumbnail, then a column of text, second line and badge. Each part that is absent takes no room.
void RecordTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect cell = option.rect;
    if (index.data(StandardCellRole).toBool()) {
        paint_standard(painter, option, index);
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Depends on the mouse tracking that make_record_table() switches on.
    if (option.state & QStyle::State_MouseOver) {
        painter->fillRect(cell, role_color(velto::with_alpha(m_palette.mode == "light" ? "#000000" : "#FFFFFF", 0.06)));
    }
    const auto actions = actions_of(index);
    paint_actions(painter, cell, index);
    int x = cell.left() + PAD + leading_width(actions.size());

    const QVariantMap decoration = index.data(LeadingIconRole).toMap();
    if (!decoration.isEmpty()) {
        const int side = decoration.value(QStringLiteral("size"), 16).toInt();
        painter->setFont(velto::icon_font(side));
        painter->setPen(decoration.value(QStringLiteral("color")).value<QColor>());
        painter->drawText(QRect(x, cell.center().y() - side / 2, side, side),
            Qt::AlignCenter,
            velto::icon_glyph(decoration.value(QStringLiteral("icon")).toString().toStdString()));
        x += side + GAP;
    }

    const QString image_path = index.data(ImagePathRole).toString();
    if (!image_path.isEmpty()) {
        const QRect thumb = thumbnail_rect(cell, static_cast<int>(actions.size()));
        QPainterPath clip;
        clip.addRoundedRect(thumb, 9, 9);
        if (const QPixmap* pixmap = thumbnail(image_path)) {
            // A nested save, so the rounded clip ends with the photo and does not cut off the text
            // drawn afterwards.
            painter->save();
            painter->setClipPath(clip);
            // Scales to cover the square and centres the result. A 160x120 pixmap in a 48 pixel
            // square becomes 64x48, and the clip trims about 8 pixels on the left and right.
            const QSize cover = pixmap->size().scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
            const QRect target(thumb.center() - QPoint(cover.width() / 2, cover.height() / 2), cover);
            painter->drawPixmap(target, *pixmap);
            painter->restore();
        } else {
            // Stands in while the photo loads, and stays if it cannot be read.
            painter->fillPath(clip, role_color(m_palette.surface_soft));
        }
        // QRect::right() is the last pixel inside the rectangle, hence the + 1.
        x = thumb.right() + 1 + GAP;
    }

    const QString text = index.data(Qt::DisplayRole).toString();
    const QString secondary = index.data(SecondaryTextRole).toString();
    const QString badge = index.data(BadgeTextRole).toString();
    const QVariant chip = index.data(ChipColorRole);
    // Cells with icons or a photo alone end here. The early return has to restore the painter
    // itself.
    if (text.isEmpty() && secondary.isEmpty() && badge.isEmpty()) {
        painter->restore();
        return;
    }
    const int width = std::max(0, cell.right() - PAD - x);
    // Just the bold and italic settings of FontRole are used. The family comes from the view and
    // the pixel sizes are fixed here. A chip is bold in any case.
    const QVariant font_data = index.data(Qt::FontRole);
    const bool bold = font_data.isValid() && font_data.value<QFont>().bold();
    QFont main_font = sized(option.font, chip.isValid() ? 11 : 13, bold || chip.isValid());
    main_font.setItalic(font_data.isValid() && font_data.value<QFont>().italic());
    const QFont small_font = sized(option.font, 11, false);
    const QFont badge_font = badge_font_of(option.font);
    const QFontMetrics main_metrics(main_font);
    const QFontMetrics small_metrics(small_font);

    // Adds up the block's height before drawing. The 2 and 4 pixel gaps counted here must match
    // the steps of y below. With text of 16, a second line of 13 + 2 and a badge of 23 + 4 the
    // block is 58 high; around a centre of 31 it starts at 31 - 29 = 2.
    const int main_height = chip.isValid() ? main_metrics.height() + 8 : main_metrics.height();
    const int second_height = secondary.isEmpty() ? 0 : small_metrics.height() + 2;
    const int badge_room = badge.isEmpty() ? 0 : badge_height(badge_font) + 4;
    int y = cell.center().y() - (main_height + second_height + badge_room) / 2;

    if (!text.isEmpty()) {
        painter->setFont(main_font);
        if (chip.isValid()) {
            // The 16 pixels are the chip's side padding, 8 on each side, added back to the pill's
            // width on the next line.
            const QString shown = main_metrics.elidedText(text, Qt::ElideRight, std::max(0, width - 16));
            const QRect pill(x, y, main_metrics.horizontalAdvance(shown) + 16, main_height);
            QPainterPath path;
            path.addRoundedRect(pill, 5, 5);
            painter->fillPath(path, chip.value<QColor>());
            painter->setPen(QColor(velto::ink_on(chip.value<QColor>().name().toStdString()).c_str()));
            painter->drawText(pill, Qt::AlignCenter, shown);
        } else {
            const QVariant foreground = index.data(Qt::ForegroundRole);
            // A colour from the model wins over the palette's text colour.
            painter->setPen(foreground.isValid() ? foreground.value<QColor>() : role_color(m_palette.text));
            painter->drawText(QRect(x, y, width, main_height),
                Qt::AlignLeft | Qt::AlignVCenter,
                main_metrics.elidedText(text, Qt::ElideRight, width));
        }
        y += main_height;
    }
    if (!secondary.isEmpty()) {
        y += 2;
        painter->setFont(small_font);
        painter->setPen(role_color(m_palette.text_muted));
        painter->drawText(QRect(x, y, width, small_metrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            small_metrics.elidedText(secondary, Qt::ElideRight, width));
        y += small_metrics.height();
    }
    if (!badge.isEmpty()) {
        y += 4;
        paint_badge(painter, { x, y }, width, index, badge_font, m_palette);
    }
    painter->restore();
}

// Shared by both kinds of cell. It saves the painter and sets antialiasing itself, because
// paint_standard() calls it after its own state has been restored or was never saved.
void RecordTableDelegate::paint_actions(QPainter* painter, const QRect& cell, const QModelIndex& index) const
{
    const auto actions = actions_of(index);
    if (actions.empty()) {
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setFont(velto::icon_font(20));
    for (std::size_t i = 0; i < actions.size(); ++i) {
        painter->setPen(actions[i].color);
        painter->drawText(
            cell_action_rect(cell, static_cast<int>(i), index), Qt::AlignCenter, velto::icon_glyph(actions[i].icon));
    }
    painter->restore();
}

// An option without a height gets 64.
QSize RecordTableDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& /*index*/) const
{
    // Rows have the view's fixed height; only the width matters, and columns share the view's width.
    return { 120, option.rect.height() > 0 ? option.rect.height() : 64 };
}

// Acts on the release of the left button, testing the actions first and then the thumbnail.
// Returning true marks the event as handled. Other buttons are ignored on release, and other kinds
// of event go to the base class.
bool RecordTableDelegate::editorEvent(
    QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::MouseButtonRelease) {
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) {
        return false;
    }
    const QPoint at = mouse->position().toPoint();
    const auto actions = actions_of(index);
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (cell_action_rect(option.rect, static_cast<int>(i), index).contains(at)) {
            Q_EMIT action_triggered(index.row(), index.column(), static_cast<int>(i));
            return true;
        }
    }
    if (!index.data(ImagePathRole).toString().isEmpty()
        && thumbnail_rect(option.rect, static_cast<int>(actions.size())).contains(at)) {
        Q_EMIT thumbnail_clicked(index.row(), index.column());
        return true;
    }
    return false;
}

// An action under the pointer answers with its own tooltip, in place of the cell's. Elsewhere the
// base class decides.
bool RecordTableDelegate::helpEvent(
    QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip) {
        const auto actions = actions_of(index);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (cell_action_rect(option.rect, static_cast<int>(i), index).contains(event->pos())) {
                QToolTip::showText(event->globalPos(), actions[i].tooltip, view);
                return true;
            }
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ---- view ------------------------------------------------------------------------------------------

namespace {

/// Shows the empty-state label over a view's rows while its model has none, laid across the whole
/// viewport so that the sentence wraps instead of being cut to the first column.
class EmptyState final : public QObject
{
public:
    // Kept by the label; it reads the viewport and the model only (the view may be half destroyed when
    // its viewport is resized for the last time).
    EmptyState(QLabel* label, QWidget* viewport, QAbstractItemModel* model)
        : QObject(label)
        , m_label(label)
        , m_viewport(viewport)
        , m_model(model)
    {
        // Watches the viewport for resizes. The connections below use this object as context, so
        // they end when it is destroyed along with its label.
        viewport->installEventFilter(this);
        QObject::connect(model, &QAbstractItemModel::modelReset, this, [this] { refresh(); });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, this, [this] { refresh(); });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, this, [this] { refresh(); });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { refresh(); });
        refresh();
    }

    // The label keeps a margin of 24 pixels at the sides and 16 above and below. A viewport 40
    // pixels wide would give 40 - 48 = -8, which is clamped to 0. A model that has been destroyed
    // hides the label.
    void refresh()
    {
        const QRect area = m_viewport->rect().adjusted(24, 16, -24, -16);
        m_label->setGeometry(area.x(), area.y(), std::max(area.width(), 0), std::max(area.height(), 0));
        m_label->setVisible(!m_model.isNull() && m_model->rowCount() == 0);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_viewport && event->type() == QEvent::Resize) {
            refresh();
        }
        // Returning false lets the viewport process the event as usual.
        return false;
    }

private:
    QLabel* m_label;
    QWidget* m_viewport;
    // Guarded because the model may be destroyed before the label, and refresh() can still run
    // after that.
    QPointer<QAbstractItemModel> m_model;
};

/// Keeps a busy ring in the middle of a view's viewport, also while its rows scroll (a scroll moves the
/// viewport's children with them).
class BusyPlacement final : public QObject
{
public:
    BusyPlacement(QWidget* ring, QAbstractScrollArea* view)
        : QObject(ring)
        , m_ring(ring)
        , m_viewport(view->viewport())
    {
        m_viewport->installEventFilter(this);
        for (QScrollBar* bar : { view->verticalScrollBar(), view->horizontalScrollBar() }) {
            QObject::connect(bar, &QScrollBar::valueChanged, this, [this] { place(); });
        }
        place();
    }

    // Centres the ring and lifts it above its siblings: in an 800 pixel wide viewport a 40 pixel
    // ring sits at x = 380.
    void place()
    {
        m_ring->move((m_viewport->width() - m_ring->width()) / 2, (m_viewport->height() - m_ring->height()) / 2);
        m_ring->raise();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_viewport && event->type() == QEvent::Resize) {
            place();
        }
        return false;
    }

private:
    QWidget* m_ring;
    QWidget* m_viewport;
};

constexpr int BUSY_RING_SIDE = 40;

} // namespace

// The ring is created the first time the table becomes busy, then merely shown and hidden. The
// palette therefore counts on that first call alone. Clearing the state of a table that was never
// busy does nothing.
void set_table_busy(QTableView* view, bool busy, const velto::VeltoPalette& palette)
{
    auto* ring =
        view->viewport()->findChild<velto::BusyRing*>(QStringLiteral("table_busy"), Qt::FindDirectChildrenOnly);
    if (ring == nullptr) {
        if (!busy) {
            return;
        }
        ring = new velto::BusyRing(BUSY_RING_SIDE, velto::to_qcolor(palette.accent), view->viewport());
        ring->setObjectName(QStringLiteral("table_busy"));
        // Clicks and hovering pass through to the rows beneath.
        ring->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The ring is the parent and owns the placement object.
        new BusyPlacement(ring, view);
    }
    if (busy) {
        // Brings the ring above widgets added to the viewport since, such as the empty-state
        // label. The lookup relies on each ring of this name having been given a placement object
        // when it was created.
        ring->findChild<BusyPlacement*>()->place();
    }
    ring->setVisible(busy);
}

bool table_busy(const QTableView* view)
{
    const auto* ring =
        view->viewport()->findChild<velto::BusyRing*>(QStringLiteral("table_busy"), Qt::FindDirectChildrenOnly);
    // Asks isHidden() rather than isVisible(), so a busy table counts as busy even while its
    // window is not on screen.
    return ring != nullptr && !ring->isHidden();
}

// The first call creates and styles the label; later calls change the text and no longer look at
// the palette. The view must already have its model, since the label follows the one set at that
// moment. The returned label belongs to the viewport.
QLabel* set_empty_text(QTableView* view, const QString& text, const velto::VeltoPalette& palette)
{
    auto* label = view->viewport()->findChild<QLabel*>(QStringLiteral("empty_state"), Qt::FindDirectChildrenOnly);
    if (label == nullptr) {
        label = new QLabel(view->viewport());
        label->setObjectName(QStringLiteral("empty_state"));
        // Markup characters in the text are shown as they are.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(
            QStringLiteral("QLabel#empty_state { color: %1; background: transparent; font-size: 14px; }")
                .arg(velto::to_qcolor(palette.text_muted).name()));
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        new EmptyState(label, view->viewport(), view->model());
    }
    label->setText(text);
    return label;
}

// Pins one column while the others go on sharing the remaining width. The 24 pixels cover the left
// PAD of 8 and leave 16 on the right. Call it after make_record_table(), which sets every section
// to Stretch, and with a column that exists in the model.
void fit_actions_column(QTableView* view, int column, int action_count)
{
    view->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
    view->horizontalHeader()->resizeSection(column, action_count * RecordTableDelegate::ICON_BOX + 24);
}

QTableView* make_record_table(
    RecordTableModel* model, const velto::VeltoPalette& palette, int row_height, QWidget* parent)
{
    auto* view = new QTableView(parent);
    view->setObjectName(QStringLiteral("record_table"));
    // The view takes over the model, so the caller must not delete it or share it with a view that
    // lives longer.
    model->setParent(view);
    view->setModel(model);
    // setItemDelegate() does not take ownership, so the parent given here is what frees the
    // delegate. It is also how a finished thumbnail finds the view to repaint.
    auto* delegate = new RecordTableDelegate(palette, view);
    view->setItemDelegate(delegate);
    view->setMouseTracking(true);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    // Turns off editing in place. Mouse events still reach the delegate's editorEvent(), on which
    // the action clicks depend.
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setFocusPolicy(Qt::NoFocus);
    view->setShowGrid(false);
    view->setWordWrap(false);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Fixed heights: the view never measures rows, so a reset of 50,000 rows costs no layout pass.
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(row_height);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    view->horizontalHeader()->setHighlightSections(false);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    view->horizontalHeader()->setFixedHeight(44);

    // Writes colours with their alpha, which style sheets accept as #AARRGGBB; the plain name
    // would make translucent palette colours opaque.
    auto c = [](const std::string& color) { return velto::to_qcolor(color).name(QColor::HexArgb); };
    // The selectors match by object name, so the name set above and the one in this text must
    // change together, as name_record_table() does.
    view->setStyleSheet(QStringLiteral("QTableView#record_table { background: transparent; border: 1px solid %1;"
                                       " border-radius: 10px; color: %2; }"
                                       "QTableView#record_table QHeaderView::section { background: %3; color: %4;"
                                       " font-weight: bold; border: none; border-bottom: 1px solid %1;"
                                       " padding-left: 8px; }"
                                       "QTableView#record_table QHeaderView { background: transparent; }")
                            .arg(c(palette.divider),
                                c(palette.text),
                                c(velto::mix(palette.surface_high, palette.accent, 0.12)),
                                c(velto::readable_text(palette.accent, palette))));
    return view;
}

// Gives the view its own name without losing its look, by rewriting the selectors along with the
// object name. It searches for the name set by make_record_table(), so it is meant for a view that
// still has that name.
void name_record_table(QTableView* view, const QString& name)
{
    view->setStyleSheet(view->styleSheet().replace(QStringLiteral("#record_table"), QStringLiteral("#") + name));
    view->setObjectName(name);
}

// Gives null if the view has been given another kind of delegate.
RecordTableDelegate* record_table_delegate(QTableView* view)
{
    return qobject_cast<RecordTableDelegate*>(view->itemDelegate());
}

} // namespace qor::ui
