#pragma once

#include <vector>

#include "ui/views/vistrel/viewer_parts_internal.hpp"

namespace qor::ui::vistrel_parts {

/// The viewer's figures over the listed repairs: repairs, inspections, evidence, active damage and the
/// average condition. UI thread.
class KpiPanel
{
public:
    explicit KpiPanel(ViewerBasics basics);
    KpiPanel(const KpiPanel&) = delete;
    KpiPanel& operator=(const KpiPanel&) = delete;

    [[nodiscard]] QWidget* widget() const;
    void render(const std::vector<InspectedEquipment>& equipment);

private:
    ViewerBasics m_basics;
    QVBoxLayout* m_holder = nullptr;
    QWidget* m_box = nullptr;
};

} // namespace qor::ui::vistrel_parts
