#pragma once

#include "ui/views/vistrel/viewer_parts_internal.hpp"

class QComboBox;
class QLineEdit;

namespace qor::ui::vistrel_parts {

/// The viewer's filters: the search field, the phase and the status, in their card. UI thread.
class FiltersPanel
{
public:
    explicit FiltersPanel(ViewerBasics basics);
    FiltersPanel(const FiltersPanel&) = delete;
    FiltersPanel& operator=(const FiltersPanel&) = delete;

    /// The card holding the filters, made once.
    [[nodiscard]] QWidget* card();
    [[nodiscard]] QLineEdit* search() const;
    [[nodiscard]] QComboBox* phase() const;
    [[nodiscard]] QComboBox* status() const;

private:
    ViewerBasics m_basics;
    QWidget* m_search_field = nullptr;
    QLineEdit* m_search = nullptr;
    QComboBox* m_phase = nullptr;
    QComboBox* m_status = nullptr;
};

} // namespace qor::ui::vistrel_parts
