#pragma once

#include <QAbstractTableModel>
#include <QCache>
#include <QMap>
#include <QPair>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>

class QLabel;

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/velto/tokens.hpp"

/// A table of records for lists of any length: a model that asks the screen for the cells of the rows
/// in view only, a delegate that draws chips, badges, two-line cells, thumbnails and clickable icon
/// actions from the palette, and a view with fixed row heights so that 50,000 rows scroll as freely as 50.
namespace qor::ui {

/// Roles the delegate reads besides Qt::DisplayRole (main text), Qt::ForegroundRole (its colour) and
/// Qt::FontRole (bold and italic when the font is).
enum RecordTableRole : int
{
    /// QColor: the main text is drawn as a chip filled with this colour.
    ChipColorRole = Qt::UserRole + 1,
    /// QString: a second line under the main text, in the palette's muted colour.
    SecondaryTextRole,
    /// QString and QColor: a pill badge under the main text (or the chip); in a plain cell (StandardCellRole)
    /// the badge stands alone, in place of the main text.
    BadgeTextRole,
    BadgeColorRole,
    /// QString: path of an image shown as a rounded thumbnail before the texts; loaded off the UI thread.
    ImagePathRole,
    /// QVariantList of QVariantMap {"icon": Material name, "color": QColor, "tooltip": QString}: icon
    /// buttons; leading ones (before the texts) when the cell also has text.
    ActionsRole,
    /// bool: the cell is drawn as a plain item of the view (its style sheet's item rules; icon, font,
    /// colour and alignment from the usual Qt roles), with its ActionsRole icons over it.
    StandardCellRole,
    /// QString: a Material icon drawn in the badge's colour before its text.
    BadgeIconRole,
    /// QVariantMap {"icon": Material name, "color": QColor, "size": int pixels}: an icon before the texts
    /// that only shows (clicks pass through it); `leading_icon` makes it.
    LeadingIconRole,
};

/// One icon button of a cell, as `action_list` turns it into ActionsRole data.
struct CellAction
{
    std::string icon;
    QColor color;
    QString tooltip;
};
[[nodiscard]] QVariant action_list(const std::vector<CellAction>& actions);
/// LeadingIconRole data of one icon.
[[nodiscard]] QVariant leading_icon(std::string_view icon, const QColor& color, int size);

/// The model: `headers` are shown as given (callers translate them); `cell(row, column, role)` answers
/// for one cell and is asked only for rows in view. A screen may derive from it to keep its rows beside
/// the cell function. UI thread.
class RecordTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    using CellFn = std::function<QVariant(int row, int column, int role)>;

    explicit RecordTableModel(QStringList headers, QObject* parent = nullptr);

    /// Replaces every row at once (one model reset).
    void reset_rows(int row_count, CellFn cell);
    /// Adds rows after the present ones, which stay in place (scroll and selection kept) and are drawn
    /// again; the cell function answers for all.
    void append_rows(int row_count);
    /// Every row's `column` answers anew (a figure read after the rows); rows, scroll and selection stay.
    void column_changed(int column);

    /// Lists longer than what is read: when the view reaches the last row while more rows are said to
    /// follow, `request` is called once; the screen reads the
    /// next page on a worker and adds it with `append_rows`, then says with `set_more_rows` whether more
    /// follow (which also allows the next request). A reset says no more rows follow until then.
    void set_more_request(std::function<void()> request);
    void set_more_rows(bool more);
    [[nodiscard]] bool more_rows() const noexcept
    {
        return m_more;
    }

    /// What the heading of `section` answers for `role` besides its text (a font, a colour).
    void set_header_role(int section, int role, const QVariant& value);
    /// Rows that can be selected (by default they cannot).
    void set_selectable(bool selectable);
    [[nodiscard]] bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QStringList m_headers;
    int m_rows = 0;
    CellFn m_cell;
    std::function<void()> m_more_request;
    bool m_more = false;
    bool m_more_asked = false;
    QMap<QPair<int, int>, QVariant> m_header_roles;
    bool m_selectable = false;
};

/// Draws the roles above and turns clicks on a cell's icons into `action_triggered`.
class RecordTableDelegate final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    static constexpr int ICON_BOX = 30;
    static constexpr int THUMBNAIL = 42;

    RecordTableDelegate(const velto::VeltoPalette& palette, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& /*index*/) const override;
    bool editorEvent(QEvent* event,
        QAbstractItemModel* model,
        const QStyleOptionViewItem& option,
        const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event,
        QAbstractItemView* view,
        const QStyleOptionViewItem& option,
        const QModelIndex& index) override;

    /// Where icon `action` of the cell at `cell` is drawn (icons come first, left to right).
    [[nodiscard]] static QRect action_rect(const QRect& cell, int action);
    /// Icons of plain cells (StandardCellRole) in boxes of `side` pixels from the cell's left edge, for
    /// tables whose rows are too low for the 30-pixel boxes after the cell's padding.
    void set_standard_action_box(int side);
    /// Where icon `action` of the cell at `cell` is drawn in a cell of this delegate.
    [[nodiscard]] QRect cell_action_rect(const QRect& cell, int action, const QModelIndex& index) const;
    /// Where the thumbnail of a cell is drawn, after `leading_icons` leading icons.
    [[nodiscard]] static QRect thumbnail_rect(const QRect& cell, int leading_icons);
    /// True while the thumbnail of `path` is cached (tests wait for it).
    [[nodiscard]] bool has_thumbnail(const QString& path) const;

Q_SIGNALS:
    /// Icon `action` of the cell at (row, column) was clicked.
    void action_triggered(int row, int column, int action);
    /// The thumbnail of the cell at (row, column) was clicked.
    void thumbnail_clicked(int row, int column);

private:
    [[nodiscard]] const QPixmap* thumbnail(const QString& path) const;
    void paint_actions(QPainter* painter, const QRect& cell, const QModelIndex& index) const;
    // A cell the style draws (its badge alone painted here), with its actions.
    void paint_standard(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;

    velto::VeltoPalette m_palette;
    int m_standard_box = 0;
    mutable QCache<QString, QPixmap> m_thumbnails;
    mutable QSet<QString> m_loading;
    mutable QSet<QString> m_failed;
};

/// A view of `model` styled from the palette: divider border, rounded corners, heading tinted with the
/// accent and written in it in bold, hover tint on rows, fixed row height `row_height`, columns sharing
/// the width. The delegate is a child of the view.
[[nodiscard]] QTableView* make_record_table(
    RecordTableModel* model, const velto::VeltoPalette& palette, int row_height = 64, QWidget* parent = nullptr);

/// Names a view made by `make_record_table` `name`, its look kept (its style sheet is keyed by the name),
/// so that several tables of one screen can be told apart.
void name_record_table(QTableView* view, const QString& name);

/// Gives the actions column of `view` a fixed width that holds `action_count` icons.
void fit_actions_column(QTableView* view, int column, int action_count);

/// Shows `text` (already translated; a whole sentence) wrapped across the view, in the palette's muted
/// colour, whenever its model has no rows; later calls change the text. Returns the label
/// ("empty_state", a child of the viewport).
QLabel* set_empty_text(QTableView* view, const QString& text, const velto::VeltoPalette& palette);

/// Shows the kit's busy ring in the middle of the view (over its rows, if any) while `busy`, for a load
/// whose rows are not there yet; `table_busy` tells whether it shows. UI thread.
void set_table_busy(QTableView* view, bool busy, const velto::VeltoPalette& palette);
[[nodiscard]] bool table_busy(const QTableView* view);

/// The delegate of a view made by `make_record_table`.
[[nodiscard]] RecordTableDelegate* record_table_delegate(QTableView* view);

} // namespace qor::ui
