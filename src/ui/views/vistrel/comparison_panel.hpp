#pragma once

#include <memory>

#include "ui/views/vistrel/loading.hpp"
#include "ui/views/vistrel/photo_cards.hpp"
#include "ui/views/vistrel/viewer_parts_internal.hpp"

class QComboBox;

namespace qor::ui::vistrel_parts {

/// The comparison of two phases of a repair: its pickers, the change in figures and the views side by
/// side. UI thread.
class ComparisonPanel
{
public:
    ComparisonPanel(ViewerBasics basics, std::shared_ptr<PhotoCards> photos);
    ComparisonPanel(const ComparisonPanel&) = delete;
    ComparisonPanel& operator=(const ComparisonPanel&) = delete;

    /// The titled section with the phase pickers, made once.
    [[nodiscard]] QWidget* section();
    [[nodiscard]] QComboBox* baseline() const;
    [[nodiscard]] QComboBox* current() const;
    /// Shows the comparison, or the reason there is none.
    void render(const ComparisonOutcome& outcome);

private:
    ViewerBasics m_basics;
    std::shared_ptr<PhotoCards> m_photos;
    QComboBox* m_baseline = nullptr;
    QComboBox* m_current = nullptr;
    QWidget* m_box = nullptr;
    QVBoxLayout* m_holder = nullptr;
};

} // namespace qor::ui::vistrel_parts
