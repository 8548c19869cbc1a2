#pragma once

#include <QPointer>

#include <memory>

#include "core/documents/document_list.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/tokens.hpp"

class QTableView;
class QWidget;

/// The documents centre's table on the shared record table: the cells of its rows, its look and its
/// print and delete icons. UI thread.
namespace qor::ui::facturas {

using ItemRef = std::shared_ptr<const documents::DocumentRecord>;

inline constexpr int ACTIONS_COLUMN = 5;
/// The icons of a document's actions cell, in their order.
inline constexpr int PRINT_ACTION = 0;
inline constexpr int DELETE_ACTION = 1;

/// What the table shows now: one row per document, or the single "nothing to show" row.
class DocumentRows
{
public:
    /// `rows` is freed on a worker once neither the table nor a handler holds it.
    explicit DocumentRows(documents::DocumentList rows);

    /// The document of a row, nullptr for the empty row or a row no longer shown.
    [[nodiscard]] ItemRef item(int row) const;
    [[nodiscard]] int size() const;
    /// The document of a shown row (0 <= row < size()).
    [[nodiscard]] const documents::DocumentRecord& at(int row) const;

private:
    std::shared_ptr<const documents::DocumentList> m_rows;
};

/// The table named "data_table" with its model, columns and look, empty until `show_documents`.
[[nodiscard]] QTableView* make_document_table(const velto::VeltoPalette& palette, QWidget* parent);

/// Shows `rows` in `table` (one model reset); an empty list shows the "nothing to show" row across the
/// whole table.
void show_documents(QTableView* table, const DocumentRows& rows, const velto::VeltoPalette& palette);

} // namespace qor::ui::facturas
