#pragma once

#include <QAbstractTableModel>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QWidget>

#include <functional>
#include <memory>

#include "core/documents/document_list.hpp"
#include "ui/dispose.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/tokens.hpp"

/// The documents centre's table: its model, the delegate of its actions column and the closer of the
/// row menu. UI thread.
namespace qor::ui::facturas {

using documents::DocumentList;
using documents::DocumentRecord;
using velto::VeltoPalette;
using ItemRef = std::shared_ptr<const DocumentRecord>;

inline constexpr int COLUMN_COUNT = 6;
inline constexpr int ACTIONS_COLUMN = 5;
inline constexpr int ACTION_SLOT = 44;

/// Rows of the document table: one per document, or the single "nothing to show" row.
class DocumentTableModel final : public QAbstractTableModel
{
public:
    DocumentTableModel(VeltoPalette palette, QObject* parent)
        : QAbstractTableModel(parent)
        , m_palette(std::move(palette))
    {
        m_headers = { source_text(QStringLiteral("Tipo")),
            source_text(QStringLiteral("Fecha")),
            source_text(QStringLiteral("ID / Orden")),
            source_text(QStringLiteral("Cliente")),
            source_text(QStringLiteral("Detalle / Total")),
            source_text(QStringLiteral("Acciones")) };
        m_empty_text = source_text(QStringLiteral("No hay documentos para mostrar"));
        m_sale_icon = velto::make_icon("SHOPPING_CART_ROUNDED", velto::to_qcolor(m_palette.success), 14);
        m_repair_icon = velto::make_icon("BUILD_ROUNDED", velto::to_qcolor(m_palette.warning), 14);
    }

    void set_items(DocumentList items)
    {
        beginResetModel();
        m_items = std::move(items);
        m_loaded = true;
        endResetModel();
    }

    /// The document of a row, nullptr for the empty row.
    [[nodiscard]] ItemRef item(int row) const
    {
        return row >= 0 && row < static_cast<int>(m_items.size()) ? m_items[static_cast<std::size_t>(row)] : nullptr;
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        if (parent.isValid() || !m_loaded) {
            return 0;
        }
        return m_items.empty() ? 1 : static_cast<int>(m_items.size());
    }

    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : COLUMN_COUNT;
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT) {
            return {};
        }
        if (role == Qt::DisplayRole) {
            return m_headers[static_cast<std::size_t>(section)];
        }
        if (role == Qt::FontRole) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount()) {
            return {};
        }
        const ItemRef record = item(index.row());
        if (!record) {
            if (role == Qt::DisplayRole && index.column() == 0) {
                return m_empty_text;
            }
            if (role == Qt::ForegroundRole && index.column() == 0) {
                return velto::to_qcolor(m_palette.text_muted);
            }
            return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
        }
        const bool sale = record->type == documents::TYPE_SALE;
        switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
            case 0:
                return qs(record->type);
            case 1:
                return qs(format_time(record->date, "%d/%m/%Y"));
            case 2:
                return qs(record->id_str).left(8);
            case 3:
                return qs(record->client);
            case 4:
                return qs(record->detail);
            default:
                return QString();
            }
        case Qt::DecorationRole:
            return index.column() == 0 ? QVariant(sale ? m_sale_icon : m_repair_icon) : QVariant();
        case Qt::ForegroundRole:
            switch (index.column()) {
            case 0:
                return velto::to_qcolor(sale ? m_palette.success : m_palette.warning);
            case 2:
                return velto::to_qcolor(m_palette.accent);
            case 3:
                return velto::to_qcolor(m_palette.text);
            case 4:
                return velto::to_qcolor(m_palette.text_muted);
            default:
                return {};
            }
        case Qt::FontRole: {
            QFont font;
            if (index.column() == 0) {
                font.setBold(true);
                font.setPixelSize(10);
            } else if (index.column() == 1 || index.column() == 4) {
                font.setPixelSize(12);
            } else if (index.column() == 2) {
                font.setFamily(QStringLiteral("monospace"));
                font.setStyleHint(QFont::Monospace);
            } else if (index.column() == 3) {
                font.setBold(true);
            }
            return font;
        }
        default:
            return {};
        }
    }

    ~DocumentTableModel() override
    {
        dispose_on_worker(std::move(m_items));
    }
    DocumentTableModel(const DocumentTableModel&) = delete;
    DocumentTableModel& operator=(const DocumentTableModel&) = delete;

private:
    VeltoPalette m_palette;
    DocumentList m_items;
    bool m_loaded = false;
    std::vector<QString> m_headers;
    QString m_empty_text;
    QIcon m_sale_icon;
    QIcon m_repair_icon;
};

/// The actions cell: a print icon on the left half, a delete icon on the right half. Drawn, not made of
/// widgets, so that years of documents do not cost a widget per row.
class ActionsDelegate final : public QStyledItemDelegate
{
public:
    ActionsDelegate(const VeltoPalette& palette,
        std::function<void(int row)> on_print,
        std::function<void(int row)> on_delete,
        std::function<QString(int row)> delete_tooltip,
        QObject* parent)
        : QStyledItemDelegate(parent)
        , m_print(velto::make_icon("PRINT_ROUNDED", velto::to_qcolor(palette.accent), 20))
        , m_delete(velto::make_icon("DELETE_ROUNDED", velto::to_qcolor(palette.danger), 20))
        , m_on_print(std::move(on_print))
        , m_on_delete(std::move(on_delete))
        , m_delete_tooltip(std::move(delete_tooltip))
        , m_print_tooltip(source_text(QStringLiteral("Imprimir")))
    {
    }

    static bool has_actions(const QModelIndex& index)
    {
        return index.column() == ACTIONS_COLUMN && !index.data(Qt::DisplayRole).isNull()
            && !index.siblingAtColumn(0).data(Qt::DecorationRole).isNull();
    }

    /// The two buttons side by side at the start of the cell, ACTION_SLOT wide each.
    enum class Slot
    {
        None,
        Print,
        Delete
    };
    static Slot slot_at(const QStyleOptionViewItem& option, const QPoint& at)
    {
        if (!option.rect.contains(at)) {
            return Slot::None;
        }
        const int offset = at.x() - option.rect.left();
        return offset < ACTION_SLOT ? Slot::Print : (offset < 2 * ACTION_SLOT ? Slot::Delete : Slot::None);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (!has_actions(index)) {
            return;
        }
        const int side = 20;
        const int top = option.rect.top() + (option.rect.height() - side) / 2;
        const int inset = (ACTION_SLOT - side) / 2;
        m_print.paint(painter, QRect(option.rect.left() + inset, top, side, side));
        m_delete.paint(painter, QRect(option.rect.left() + ACTION_SLOT + inset, top, side, side));
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        return index.column() == ACTIONS_COLUMN ? size.expandedTo(QSize(2 * ACTION_SLOT, 40))
                                                : size.expandedTo(QSize(0, 40));
    }

    bool editorEvent(
        QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option, const QModelIndex& index) override
    {
        if (event->type() == QEvent::MouseButtonRelease && has_actions(index)) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const Slot slot = slot_at(option, mouse->position().toPoint());
            if (mouse->button() == Qt::LeftButton && slot != Slot::None) {
                if (slot == Slot::Print) {
                    m_on_print(index.row());
                } else {
                    m_on_delete(index.row());
                }
                return true;
            }
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

    bool helpEvent(QHelpEvent* event,
        QAbstractItemView* view,
        const QStyleOptionViewItem& option,
        const QModelIndex& index) override
    {
        const Slot slot = has_actions(index) ? slot_at(option, event->pos()) : Slot::None;
        if (event->type() == QEvent::ToolTip && slot != Slot::None) {
            QToolTip::showText(
                event->globalPos(), slot == Slot::Print ? m_print_tooltip : m_delete_tooltip(index.row()), view);
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

private:
    QIcon m_print;
    QIcon m_delete;
    std::function<void(int)> m_on_print;
    std::function<void(int)> m_on_delete;
    std::function<QString(int)> m_delete_tooltip;
    QString m_print_tooltip;
};

/// Closes the print options when the dimmed window around it is clicked (that dialog is not modal).
class OutsideClickCloser final : public QObject
{
public:
    OutsideClickCloser(QWidget* scrim, std::function<void()> close, QObject* parent)
        : QObject(parent)
        , m_scrim(scrim)
        , m_close(std::move(close))
    {
        if (m_scrim) {
            m_scrim->installEventFilter(this);
        }
    }
    ~OutsideClickCloser() override
    {
        if (m_scrim) {
            m_scrim->removeEventFilter(this);
        }
    }
    OutsideClickCloser(const OutsideClickCloser&) = delete;
    OutsideClickCloser& operator=(const OutsideClickCloser&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_scrim && event->type() == QEvent::MouseButtonPress) {
            // Deferred: closing deletes this filter's parent.
            QMetaObject::invokeMethod(
                this, [close = m_close] { close(); }, Qt::QueuedConnection);
            return true;
        }
        return false;
    }

private:
    QPointer<QWidget> m_scrim;
    std::function<void()> m_close;
};

} // namespace qor::ui::facturas
