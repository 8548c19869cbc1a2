#pragma once

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/business/till_catalog.hpp"
#include "ui/velto/tokens.hpp"

class QVariantAnimation;

/// The till's catalogue grid: a model over the one shared copy of the products, a delegate that
/// paints each product card from the palette, and a view that lays the cards out four to a row and
/// paints only the cards in view, so a shop's whole stock costs a few widgets however large it is.
namespace qor::ui {

/// Roles of the catalogue model besides Qt::DisplayRole (the product's name; empty when it has none).
enum CatalogRole : int
{
    /// QString: the product's id.
    ProductIdRole = Qt::UserRole + 1,
    /// QString: "Stk: " and the units in stock, translated.
    StockTextRole,
    /// QString: the currency symbol and the retail price without cents ("$1,250").
    PriceTextRole,
};

/// The whole catalogue of one load, shared by the model and the searches running on workers. The searches
/// read only the names and codes, which stay as loaded; the stock is changed in place by the till's sales,
/// on the UI thread.
using CatalogItems = std::shared_ptr<std::vector<business::CatalogProduct>>;

/// The products a till shows: one row per shown position of a catalogue. UI thread.
class CatalogModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit CatalogModel(std::string currency, QObject* parent = nullptr);

    /// Shows the products at `shown` (positions in `items`), in one model reset.
    void show_rows(CatalogItems items, std::vector<std::size_t> shown);
    /// The product of a shown row (0 <= row < rowCount()).
    [[nodiscard]] const business::CatalogProduct& item(int row) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::string m_currency;
    QString m_stock_prefix;
    CatalogItems m_items;
    std::vector<std::size_t> m_shown;
};

/// Paints one product card in a card rectangle: the tinted band with the product icon and the QR box,
/// the name on two lines at most, the stock and the price; lifted by the view's hover scale and inked
/// while pressed. Tooltips: the whole name over the name, "Ficha QR" over the QR box.
class ProductCardDelegate final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    static constexpr int CARD_MAX_WIDTH = 250;
    /// A card's width to its height.
    static constexpr double TILE_ASPECT = 0.8;

    ProductCardDelegate(const velto::VeltoPalette& palette, QObject* parent = nullptr);

    /// Where the QR box of the card at `card` is.
    [[nodiscard]] static QRect qr_rect(const QRect& card);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event,
        QAbstractItemView* view,
        const QStyleOptionViewItem& option,
        const QModelIndex& index) override;

private:
    velto::VeltoPalette m_palette;
    QString m_unnamed;
    QString m_qr_tooltip;
};

/// The grid: four cards to a row, 10 pixels apart, each at most CARD_MAX_WIDTH wide (beyond that the
/// room left is shared around them) and TILE_ASPECT as wide as tall, scrolled by pixels. A click on a card (not on its
/// QR box) emits `product_chosen`, on the QR box `qr_requested`. Reached by Tab only, so a click never takes the focus
/// from the search field; with the focus, the arrows move between cards, Return, Enter and Space choose the current
/// one, the menu key (or Shift+F10) asks for its QR. `set_empty_card` lays a widget across the top while the grid has
/// no rows. UI thread.
class ProductGrid final : public QAbstractItemView
{
    Q_OBJECT

public:
    static constexpr int COLUMNS = 4;
    static constexpr int GAP = 10;

    ProductGrid(const velto::VeltoPalette& palette, const velto::VeltoMotion& motion, QWidget* parent = nullptr);

    /// Shows `card` (taking it) across the top of the grid, replacing any earlier one; nullptr removes it.
    void set_empty_card(QWidget* card);
    [[nodiscard]] QWidget* empty_card() const;
    /// The scale the card of `row` is drawn at (the hover lift).
    [[nodiscard]] double scale_of(int row) const;

    [[nodiscard]] QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    [[nodiscard]] QModelIndex indexAt(const QPoint& point) const override;
    void reset() override;

Q_SIGNALS:
    void product_chosen(int row);
    void qr_requested(int row);

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    [[nodiscard]] int horizontalOffset() const override;
    [[nodiscard]] int verticalOffset() const override;
    [[nodiscard]] bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    [[nodiscard]] QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    /// The card rectangle of `row` in content coordinates (before scrolling).
    [[nodiscard]] QRect card_rect(int row) const;
    /// The height of every card: the width of the first column over the tile aspect.
    [[nodiscard]] int card_height() const;
    /// Left edge and width of the cards of a column, as a grid layout of four stretching columns would
    /// place cards of at most CARD_MAX_WIDTH.
    [[nodiscard]] std::pair<int, int> column_span(int column) const;
    [[nodiscard]] int row_count() const;
    void set_hovered(int row);
    void place_empty_card();

    velto::VeltoMotion m_motion;
    QPointer<QWidget> m_empty_card;
    QVariantAnimation* m_lift = nullptr;
    int m_hovered = -1;
    double m_hover_scale = 1.0;
    int m_pressed = -1;
    bool m_pressed_qr = false;
};

} // namespace qor::ui
