/*
 * Turns a list of documents into the rows of a table view. make_document_table creates the view,
 * its model and its delegate once; show_documents then replaces the content by handing the model a
 * DocumentCells object, which answers for a cell by row, column and role. The list sits behind a
 * shared pointer to const data, so the cells and other holders of a DocumentRows use the same
 * records without copying them.
 */
#include "ui/views/facturas/document_table.hpp"

#include <QFont>
#include <QHeaderView>
#include <QTableView>

#include <utility>

#include "ui/dispose.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"

namespace qor::ui::facturas {

namespace {

using documents::DocumentList;
using velto::VeltoPalette;

// Must match the number of header titles given to the model, with ACTIONS_COLUMN as the last
// index.
constexpr int COLUMN_COUNT = 6;
constexpr int ACTION_BOX = 44;

/// The cells of the rows a reset shows.
struct DocumentCells
{
    DocumentRows rows;
    VeltoPalette palette;
    QString empty_text;
    // Both action lists are built once per reset and only picked per row, as cells are asked for
    // far more often than the list changes.
    QVariant actions_of_sale;
    QVariant actions_of_repair;

    QVariant operator()(int row, int column, int role) const
    {
        // Answered before the check for an empty list, so the "nothing to show" row counts as a
        // standard cell too.
        if (role == StandardCellRole) {
            return true;
        }
        // An empty list still has one row in the model, so this must come before rows.at(row),
        // which would read past the end of the list.
        if (rows.size() == 0) {
            return empty_cell(column, role);
        }
        const documents::DocumentRecord& record = rows.at(row);
        // Whatever is not a sale is drawn as a repair, with its colour, icon and actions, while
        // the badge text remains the record's own type.
        const bool sale = record.type == documents::TYPE_SALE;
        switch (role) {
        case Qt::DisplayRole:
            return text(record, column);
        case BadgeTextRole:
            return column == 0 ? QVariant(qs(record.type)) : QVariant();
        case BadgeColorRole:
            return column == 0 ? QVariant(velto::to_qcolor(sale ? palette.success : palette.warning)) : QVariant();
        case BadgeIconRole:
            return column == 0
                ? QVariant(sale ? QStringLiteral("SHOPPING_CART_ROUNDED") : QStringLiteral("BUILD_ROUNDED"))
                : QVariant();
        case Qt::ForegroundRole:
            return foreground(column);
        case Qt::FontRole:
            return font(column);
        case ActionsRole:
            return column == ACTIONS_COLUMN ? (sale ? actions_of_sale : actions_of_repair) : QVariant();
        default:
            return {};
        }
    }

    // The sentence sits in column 0, which show_documents stretches over the row. No actions are
    // returned, so this row offers nothing to print or delete.
    [[nodiscard]] QVariant empty_cell(int column, int role) const
    {
        if (role == Qt::DisplayRole && column == 0) {
            return empty_text;
        }
        if (role == Qt::ForegroundRole && column == 0) {
            return velto::to_qcolor(palette.text_muted);
        }
        return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
    }

    [[nodiscard]] static QVariant text(const documents::DocumentRecord& record, int column)
    {
        switch (column) {
        case 1:
            return qs(format_time(record.date, "%d/%m/%Y"));
        case 2:
            // Only the first eight characters are shown: "A1B2C3D4E5" reads "A1B2C3D4". Two
            // documents can look alike here, so identify one through DocumentRows::item, not by
            // this text.
            return qs(record.id_str).left(8);
        case 3:
            return qs(record.client);
        case 4:
            return qs(record.detail);
        // Column 0 gets no plain text because its type is given through the badge roles, and
        // column 5 has only icons.
        default:
            return QString();
        }
    }

    [[nodiscard]] QVariant foreground(int column) const
    {
        switch (column) {
        case 2:
            return velto::to_qcolor(palette.accent);
        case 3:
            return velto::to_qcolor(palette.text);
        case 4:
            return velto::to_qcolor(palette.text_muted);
        default:
            return {};
        }
    }

    [[nodiscard]] static QVariant font(int column)
    {
        QFont font;
        if (column == 1 || column == 4) {
            font.setPixelSize(12);
        } else if (column == 2) {
            font.setFamily(QStringLiteral("monospace"));
            // The hint lets Qt choose another fixed-width font where no family has this name.
            font.setStyleHint(QFont::Monospace);
        } else if (column == 3) {
            font.setBold(true);
        }
        return font;
    }
};

// The order must follow PRINT_ACTION (0) and DELETE_ACTION (1). The delete text is the title of
// the confirmation for that type, so the two use the same words.
QVariant document_actions(std::string_view type, const VeltoPalette& palette)
{
    return action_list({ { "PRINT_ROUNDED", velto::to_qcolor(palette.accent), source_text(QStringLiteral("Imprimir")) },
        { "DELETE_ROUNDED",
            velto::to_qcolor(palette.danger),
            source_text(qs(documents::_delete_confirmation_copy(type).title)) } });
}

} // namespace

// Copies of a DocumentRows share this one list; the deleter runs when the last copy goes, on
// whichever thread that happens, and passes the list on to the worker.
DocumentRows::DocumentRows(DocumentList rows)
    // Years of documents, each with its lines: freeing them would hold the UI thread.
    : m_rows(new DocumentList(std::move(rows)),
        [](const DocumentList* doomed) { dispose_on_worker(std::unique_ptr<const DocumentList>(doomed)); })
{
}

// Gives nullptr for a row out of range, which includes row 0 of an empty list. The returned
// pointer keeps its record alive even after the table has moved on to another list.
ItemRef DocumentRows::item(int row) const
{
    return row >= 0 && row < size() ? (*m_rows)[static_cast<std::size_t>(row)] : nullptr;
}

// Does not check the row. The reference is good only while something still holds the list or the
// record.
const documents::DocumentRecord& DocumentRows::at(int row) const
{
    return *(*m_rows)[static_cast<std::size_t>(row)];
}

int DocumentRows::size() const
{
    return static_cast<int>(m_rows->size());
}

QTableView* make_document_table(const VeltoPalette& palette, QWidget* parent)
{
    auto* table = new QTableView(parent);
    table->setObjectName(QStringLiteral("data_table"));
    // A view does not take ownership of its model or delegate, so both get the table as parent and
    // are freed with it.
    auto* model = new RecordTableModel({ source_text(QStringLiteral("Tipo")),
                                           source_text(QStringLiteral("Fecha")),
                                           source_text(QStringLiteral("ID / Orden")),
                                           source_text(QStringLiteral("Cliente")),
                                           source_text(QStringLiteral("Detalle / Total")),
                                           source_text(QStringLiteral("Acciones")) },
        table);
    QFont bold;
    bold.setBold(true);
    for (int section = 0; section < COLUMN_COUNT; ++section) {
        model->set_header_role(section, Qt::FontRole, bold);
    }
    // The model has to be set before the widths and resize modes below, since the header has no
    // sections until it knows the model's columns.
    table->setModel(model);
    auto* delegate = new RecordTableDelegate(palette, table);
    // Two icons of 44 pixels each fill the actions column's start, as wide as the rows are high.
    delegate->set_standard_action_box(ACTION_BOX);
    table->setItemDelegate(delegate);
    // Sends mouse moves to the view even with no button pressed, which hover effects need.
    table->setMouseTracking(true);
    table->verticalHeader()->hide();
    // Must stay equal to ACTION_BOX, so that the icon boxes are square.
    table->verticalHeader()->setDefaultSectionSize(44);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setShowGrid(false);
    // The customer and detail columns share what the window leaves, cut with an ellipsis, so the list
    // never scrolls sideways at the smallest window; the others keep their width.
    QHeaderView* columns = table->horizontalHeader();
    columns->setStretchLastSection(false);
    columns->setMinimumSectionSize(90);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setColumnWidth(0, 120);
    table->setColumnWidth(1, 110);
    table->setColumnWidth(2, 110);
    // Two action boxes take 88 pixels, which fit in 110.
    table->setColumnWidth(ACTIONS_COLUMN, 110);
    // The four fixed columns take 120 + 110 + 110 + 110 = 450 pixels. In a viewport of 900 the
    // customer and detail columns therefore get 225 each, and neither goes below the minimum of
    // 90.
    for (int section = 0; section <= ACTIONS_COLUMN; ++section) {
        columns->setSectionResizeMode(
            section, section == 3 || section == 4 ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
    velto::style_standard_table(table, palette, velto::StandardTableLook::Ruled);
    return table;
}

// The table must come from make_document_table, because the model is used as a RecordTableModel
// without a further check.
void show_documents(QTableView* table, const DocumentRows& rows, const VeltoPalette& palette)
{
    auto* model = qobject_cast<RecordTableModel*>(table->model());
    DocumentCells cells { rows,
        palette,
        source_text(QStringLiteral("No hay documentos para mostrar")),
        document_actions(documents::TYPE_SALE, palette),
        document_actions(documents::TYPE_REPAIR, palette) };
    const bool empty = rows.size() == 0;
    model->reset_rows(empty ? 1 : rows.size(), std::move(cells));
    // Spans belong to the view, not to the rows, so one set for an earlier empty list is removed
    // before it can cover the first document.
    table->clearSpans();
    if (empty) {
        // The sentence spans the whole table, so it is read whole instead of cut in the first column.
        table->setSpan(0, 0, 1, model->columnCount());
    }
}

} // namespace qor::ui::facturas
